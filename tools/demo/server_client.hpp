#pragma once

#include <boost/json/value.hpp>
#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "util/error.hpp"

namespace norvane::demo {

/// One JSON exchange: `body` (when not null) is sent as JSON; an answer outside 2xx is an
/// error naming the request, the status and the answer. An empty answer reads as null.
Result<boost::json::value> JsonCall(std::string_view method, const std::string& url,
                                    const boost::json::value& body = nullptr,
                                    std::vector<std::string> headers = {});

/// The server's REST interface as an operator's program uses it: log in once, then every call
/// carries the session.
class ServerClient {
 public:
  explicit ServerClient(std::string base_url) : base_(std::move(base_url)) {}

  /// Waits until "/health" answers 200; an error when `bound` passes first.
  Status WaitUntilUp(std::chrono::seconds bound) const;
  Status LogIn(std::string_view user, std::string_view password);

  Result<boost::json::value> Get(std::string_view path) const;
  Result<boost::json::value> Post(std::string_view path, const boost::json::value& body) const;
  /// A file sent as the one part `field` of a multipart form.
  Status Upload(std::string_view path, std::string_view field, std::string_view filename,
                std::string_view content_type, std::string_view data) const;

  const std::string& BaseUrl() const { return base_; }

 private:
  std::vector<std::string> Session() const;

  std::string base_;
  std::string token_;
};

}  // namespace norvane::demo
