#pragma once

#include <boost/beast/http/message.hpp>
#include <chrono>
#include <string>
#include <string_view>

#include "api/http/response.hpp"
#include "log/logger.hpp"

namespace norvane::api::http {

/// Bodies from this size on are left out of the access log.
inline constexpr size_t kMaxLoggedBody = 1 << 20;

/// The access log of one request on the "http" logger. Every entry carries "method", "host",
/// "proto", "remote_addr", "request_uri", "route", "duration" and, when present, "request_body",
/// "query_args" and "form_data". Secrets stay out: a body marked secret is never logged, and
/// the token segment of a WebSocket URI is masked.
class RequestRecord {
 public:
  RequestRecord(log::LoggerPtr logger, const bhttp::request_header<>& header,
                std::string remote_addr, std::string_view clean_path,
                std::string_view route_template, std::chrono::steady_clock::time_point arrival);

  /// The body as read; `secret` keeps it (and the form parsed from it) out of every entry.
  void SetBody(std::string_view body, bool secret);

  /// "Request" at debug level.
  void LogRequest() const;
  /// The entry of the answer's form, at the level its status calls for.
  void LogResponse(const Response& response) const;
  /// "Unable to read request body: <cause>" at error level.
  void LogReadError(std::string_view cause) const;
  /// "Unable to write data: <cause>" at warning level.
  void LogWriteError(std::string_view cause) const;

 private:
  log::Fields Fields() const;

  log::LoggerPtr logger_;
  std::string method_;
  std::string host_;
  std::string proto_;
  std::string remote_addr_;
  std::string request_uri_;
  std::string route_;
  std::string query_args_;
  std::string body_;
  std::string form_data_;
  std::string content_type_;
  std::chrono::steady_clock::time_point arrival_;
};

/// The request URI as the log shows it: a WebSocket URI (clean path below "/v1/ws/") loses
/// everything after its route prefix, so the token never reaches a log.
std::string LoggedRequestURI(std::string_view target, std::string_view clean_path);

}  // namespace norvane::api::http
