/*
 * Sends HTTP requests to the server and to the simulator through the shared connector. Exchange
 * performs one request with a fixed timeout and answer size limit, and it turns transport failures
 * and non-2xx statuses into errors. JsonCall adds JSON encoding and decoding on top of it.
 * ServerClient holds the base URL and, after LogIn, the token that Session puts into each Get,
 * Post and Upload.
 */
#include "server_client.hpp"

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <thread>

#include "devices/q5/connector/http_client.hpp"
#include "util/random.hpp"

namespace norvane::demo {
namespace {

namespace http = devices::q5::connector;

constexpr auto kCallTimeout = std::chrono::seconds(30);
// 64 << 20 bytes is 64 MiB, the largest answer body accepted.
constexpr size_t kMaxAnswer = 64 << 20;

Result<http::HttpResponse> Exchange(std::string_view method, const std::string& url,
                                    std::optional<std::string> body,
                                    std::vector<std::string> headers) {
  http::HttpRequest request{.Method = std::string(method),
                            .Url = url,
                            .Headers = std::move(headers),
                            .Body = std::move(body),
                            .Timeout = kCallTimeout,
                            .MaxBodySize = kMaxAnswer};
  auto response = http::Perform(request);
  if (!response) return Wrap(std::string(method) + " " + url, response.error());
  // Any status from 200 to 299 counts as success; any other becomes an error that quotes the
  // answer body.
  if (response->Status < 200 || response->Status > 299) {
    return Fail(std::string(method) + " " + url + " answered " + std::to_string(response->Status) +
                ": " + response->Body);
  }
  return response;
}

}  // namespace

Result<boost::json::value> JsonCall(std::string_view method, const std::string& url,
                                    const boost::json::value& body,
                                    std::vector<std::string> headers) {
  std::optional<std::string> text;
  // A null body sends no body and no Content-Type header. Headers are taken by value, so the added
  // header never reaches the caller's vector.
  if (!body.is_null()) {
    text = boost::json::serialize(body);
    headers.push_back("Content-Type: application/json");
  }
  auto response = Exchange(method, url, std::move(text), std::move(headers));
  if (!response) return Fail(response.error());
  // An empty answer, such as a 204, reads as JSON null rather than as a parse error.
  if (response->Body.empty()) return boost::json::value(nullptr);
  boost::system::error_code ec;
  auto parsed = boost::json::parse(response->Body, ec);
  if (ec)
    return Fail(std::string(method) + " " + url + ": the answer is not JSON: " + ec.message());
  return parsed;
}

// Uses Exchange rather than JsonCall, so any 2xx answer ends the wait whatever its body. The
// deadline is checked only after a failed try, so at least one request is made even with a zero
// bound, and the error wraps the last failure. Tries are 250 ms apart plus the time each call
// takes.
Status ServerClient::WaitUntilUp(std::chrono::seconds bound) const {
  const auto deadline = std::chrono::steady_clock::now() + bound;
  while (true) {
    auto health = Exchange("GET", base_ + "/health", std::nullopt, {});
    if (health) return Ok();
    if (std::chrono::steady_clock::now() > deadline) {
      return Wrap("the server did not come up", health.error());
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(250));
  }
}

// The token is kept only when the answer is an object whose "token" is a string; on failure token_
// keeps its previous value.
Status ServerClient::LogIn(std::string_view user, std::string_view password) {
  auto answer = JsonCall("POST", base_ + "/v1/login",
                         boost::json::object{{"username", user}, {"password", password}});
  if (!answer) return Wrap("log-in failed", answer.error());
  const auto* token = answer->is_object() ? answer->as_object().if_contains("token") : nullptr;
  if (!token || !token->is_string()) return Fail("log-in failed: the answer carries no token");
  token_ = std::string(token->as_string());
  return Ok();
}

std::vector<std::string> ServerClient::Session() const {
  return {"Authorization: Bearer " + token_};
}

Result<boost::json::value> ServerClient::Get(std::string_view path) const {
  return JsonCall("GET", base_ + std::string(path), nullptr, Session());
}

Result<boost::json::value> ServerClient::Post(std::string_view path,
                                              const boost::json::value& body) const {
  return JsonCall("POST", base_ + std::string(path), body, Session());
}

Status ServerClient::Upload(std::string_view path, std::string_view field,
                            std::string_view filename, std::string_view content_type,
                            std::string_view data) const {
  // A boundary the file does not contain ends the part exactly where the file ends.
  std::string boundary;
  // Each try draws a fresh 24-character random suffix, and a RandomString failure ends the upload.
  do {
    auto random = RandomString(24);
    if (!random) return Wrap("multipart boundary", random.error());
    boundary = "----norvane-demo-" + *random;
  } while (data.find(boundary) != std::string_view::npos);
  std::string body = "--" + boundary + "\r\nContent-Disposition: form-data; name=\"" +
                     std::string(field) + "\"; filename=\"" + std::string(filename) +
                     "\"\r\nContent-Type: " + std::string(content_type) + "\r\n\r\n";
  body.append(data);
  // The closing delimiter carries the extra "--", and its leading CRLF belongs to the delimiter
  // rather than to the file data.
  body += "\r\n--" + boundary + "--\r\n";
  auto headers = Session();
  headers.push_back("Content-Type: multipart/form-data; boundary=" + boundary);
  auto response = Exchange("POST", base_ + std::string(path), std::move(body), std::move(headers));
  // The server's answer body is discarded; only success or failure is reported.
  if (!response) return Fail(response.error());
  return Ok();
}

}  // namespace norvane::demo
