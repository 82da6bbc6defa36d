#pragma once

#include <boost/beast/http/verb.hpp>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "api/http/response.hpp"

namespace norvane::api::http {

class Request;
/// Runs on a worker thread and may block.
using Handler = Response (*)(Request&);

/// Who may call a route.
enum class AccessRule {
  kPublic,     // no session check (outside "/v1")
  kLogIn,      // exempt from the session check only when the request URI is exactly the path
  kAny,        // any authenticated user
  kAdmin,      // an authenticated user of the group "admin"
  kPathToken,  // authenticated by the path variable "token", never by the header
};

/// Parts of a request and its answer that the access log leaves out.
enum Secret : unsigned {
  kNoSecret = 0,
  kSecretRequestBody = 1,
  kSecretResponseBody = 2,
};

struct Route {
  /// Empty: every method.
  std::optional<bhttp::verb> Method;
  /// Path template; "{name}" matches one non-empty segment.
  std::string_view Path;
  AccessRule Access = AccessRule::kAny;
  http::Handler Handle = nullptr;
  /// The route also serves every path beneath Path.
  bool Prefix = false;
  unsigned Secrets = kNoSecret;
  /// The body goes to a file in the temporary area rather than memory, up to Limits::Upload.
  bool SpoolBody = false;

  /// The request is upgraded to a live event stream once the session check has passed; the
  /// route has no handler.
  bool EventStream = false;
};

using PathVars = std::vector<std::pair<std::string, std::string>>;

struct RouteMatch {
  /// Null when no route serves this path and method.
  const Route* Found = nullptr;
  PathVars Vars;
  /// When no route was found: the methods the path accepts ("GET, DELETE"); empty when the
  /// path is unknown.
  std::string Allow;
};

/// Finds the first route, in table order, whose path and method fit.
class Router {
 public:
  explicit Router(std::vector<Route> routes);

  /// `path` is the decoded, clean request path.
  RouteMatch Find(bhttp::verb method, std::string_view path) const;
  const std::vector<Route>& Routes() const { return routes_; }

 private:
  std::vector<Route> routes_;
};

/// The path without doubled slashes, "." and ".." segments, rooted at "/", keeping a trailing
/// slash; a clean path is returned unchanged.
std::string CleanPath(std::string_view path);

/// A base-10 signed 64-bit integer with an optional sign; 0 for anything else.
int64_t ParseInt64(std::string_view text);

}  // namespace norvane::api::http
