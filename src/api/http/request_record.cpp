/*
 * Gathers the log fields of one request when it arrives and logs the request and its response with
 * them. WebSocket paths are logged only up to their prefix and without their query. A body is kept
 * only when not secret and under kMaxLoggedBody, and a url-encoded form is also kept re-encoded
 * with sorted keys. LogResponse chooses level and message from the response form and builds fields
 * only when that level is enabled.
 */
#include "api/http/request_record.hpp"

#include <algorithm>
#include <boost/url/parse_query.hpp>
#include <boost/url/url.hpp>
#include <map>

namespace norvane::api::http {
namespace {

constexpr std::string_view kWebSocketPrefix = "/v1/ws/";
constexpr std::string_view kWebSocketEventsPrefix = "/v1/ws/events/";

bool IsWebSocketPath(std::string_view clean_path) {
  return clean_path.starts_with(kWebSocketPrefix);
}

std::string Proto(unsigned version) {
  // Version 11 gives "HTTP/1.1", 10 gives "HTTP/1.0".
  return "HTTP/" + std::to_string(version / 10) + "." + std::to_string(version % 10);
}

// A url-encoded form body, decoded and encoded again with its keys in order.
std::string EncodedForm(std::string_view body) {
  auto params = boost::urls::parse_query(body);
  if (!params) return {};
  std::multimap<std::string, std::string> sorted;
  for (auto param : *params) {
    std::string key, value;
    param.key.decode({}, boost::urls::string_token::assign_to(key));
    param.value.decode({}, boost::urls::string_token::assign_to(value));
    sorted.emplace(std::move(key), std::move(value));
  }
  boost::urls::url encoder;
  for (const auto& [key, value] : sorted) encoder.params().append({key, value});
  return std::string(encoder.encoded_query());
}

log::Level LevelOf(bhttp::status status) {
  auto code = static_cast<unsigned>(status);
  // 5xx logs as error, 3xx and 4xx as warning, anything else as info.
  if (code >= 500) return log::Level::kError;
  if (code >= 300) return log::Level::kWarn;
  return log::Level::kInfo;
}

}  // namespace

std::string LoggedRequestURI(std::string_view target, std::string_view clean_path) {
  if (!IsWebSocketPath(clean_path)) return std::string(target);
  // The events prefix lies inside the general one, so it is tested first.
  if (clean_path.starts_with(kWebSocketEventsPrefix)) {
    return std::string(kWebSocketEventsPrefix) + "***";
  }
  return std::string(kWebSocketPrefix) + "***";
}

RequestRecord::RequestRecord(log::LoggerPtr logger, const bhttp::request_header<>& header,
                             std::string remote_addr, std::string_view clean_path,
                             std::string_view route_template,
                             std::chrono::steady_clock::time_point arrival)
    : logger_(std::move(logger)),
      method_(header.method_string()),
      host_(header[bhttp::field::host]),
      proto_(Proto(header.version())),
      remote_addr_(std::move(remote_addr)),
      request_uri_(LoggedRequestURI(header.target(), clean_path)),
      route_(route_template),
      content_type_(header[bhttp::field::content_type]),
      arrival_(arrival) {
  std::string_view target = header.target();
  // A WebSocket query is never logged.
  if (auto q = target.find('?'); q != std::string_view::npos && !IsWebSocketPath(clean_path)) {
    query_args_ = target.substr(q + 1);
  }
}

void RequestRecord::SetBody(std::string_view body, bool secret) {
  // A secret, empty or too large body leaves no body fields at all.
  if (secret || body.empty() || body.size() >= kMaxLoggedBody) return;
  body_ = body;
  std::string_view type = content_type_;
  // The media type before ';' is compared exactly, case included.
  if (type.substr(0, type.find(';')) == "application/x-www-form-urlencoded") {
    form_data_ = EncodedForm(body);
  }
}

log::Fields RequestRecord::Fields() const {
  log::Fields f{{"method", method_},
                {"host", host_},
                {"proto", proto_},
                {"remote_addr", remote_addr_},
                {"request_uri", request_uri_},
                {"route", route_},
                {"duration", std::chrono::duration_cast<Duration>(std::chrono::steady_clock::now() -
                                                                  arrival_)}};
  if (!body_.empty()) f.emplace_back("request_body", body_);
  if (!query_args_.empty()) f.emplace_back("query_args", query_args_);
  if (!form_data_.empty()) f.emplace_back("form_data", form_data_);
  return f;
}

void RequestRecord::LogRequest() const {
  // Skipping here avoids building fields that would be dropped.
  if (!logger_->Enabled(log::Level::kDebug)) return;
  logger_->Debug("Request", Fields());
}

void RequestRecord::LogResponse(const Response& response) const {
  const int status = static_cast<int>(response.Status);
  log::Level level = log::Level::kInfo;
  std::string message = "Response";
  bool with_body = false;
  switch (response.Form) {
    case ResponseForm::kJson:
      level = LevelOf(response.Status);
      // A JSON body is added only when LogBody is set and it is small enough.
      with_body = response.LogBody && response.Body.size() < kMaxLoggedBody;
      break;
    case ResponseForm::kNoContent:
      message = "Response no content";
      break;
    case ResponseForm::kText:
      // Text bodies are masked as "***" unless LogBody is set.
      message = "Response: " + (response.LogBody ? response.Body : std::string("***"));
      break;
    case ResponseForm::kInternalError:
      level = log::Level::kError;
      message = "Response: " + response.Body;
      break;
    case ResponseForm::kEmpty:
      level = LevelOf(response.Status);
      break;
    case ResponseForm::kContent:
      // Served content (metrics, documents) logs only at debug level.
      level = log::Level::kDebug;
      break;
  }
  // Fields are built only once the level is known to be enabled.
  if (!logger_->Enabled(level)) return;
  log::Fields f = Fields();
  f.emplace_back("status", status);
  if (with_body) f.emplace_back("body", response.Body);
  logger_->Log(level, message, f);
}

void RequestRecord::LogReadError(std::string_view cause) const {
  logger_->Error("Unable to read request body: " + std::string(cause), Fields());
}

void RequestRecord::LogWriteError(std::string_view cause) const {
  logger_->Warn("Unable to write data: " + std::string(cause), Fields());
}

}  // namespace norvane::api::http
