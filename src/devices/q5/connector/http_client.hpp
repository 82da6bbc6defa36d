#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/error.hpp"
#include "util/time.hpp"

namespace norvane::devices::q5::connector {

struct HttpRequest {
  std::string Method;
  std::string Url;
  std::vector<std::string> Headers;
  std::optional<std::string> Body;
  /// Limit of the whole exchange, connection included.
  Duration Timeout{0};
  /// Longest body accepted; a longer answer fails the request.
  size_t MaxBodySize = 0;
};

struct HttpResponse {
  long Status = 0;
  std::string Body;
};

/// Performs one HTTP or HTTPS exchange. Transport failures (refused, timed out, body too long)
/// are errors; any status is a response.
Result<HttpResponse> Perform(const HttpRequest& request);

/// `base` (a URL with an optional path prefix) with `path` joined to its path, one slash
/// between and none at the end, and `query` (already encoded) appended to its query. Errors
/// are the URL parser's.
Result<std::string> JoinUrl(std::string_view base, std::string_view path, std::string_view query);

/// Shown instead of an address that cannot be shown safely.
inline constexpr std::string_view kHiddenUrl = "(address not shown)";

/// `url` fit for error texts and logs: an absolute URL with a host, without its user
/// information (a controller address may carry "user:password@"). Anything else, which might
/// hold credentials where a parser would not find them, gives kHiddenUrl.
std::string RedactedUrl(std::string_view url);

}  // namespace norvane::devices::q5::connector
