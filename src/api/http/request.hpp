#pragma once

#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/url/params_view.hpp>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "api/http/dependency.hpp"
#include "api/http/login_throttle.hpp"
#include "api/http/router.hpp"
#include "api/http/upload_file.hpp"
#include "api/processor.hpp"
#include "config/options.hpp"
#include "log/logger.hpp"
#include "storage/storage.hpp"
#include "types/sessions/session.hpp"

namespace norvane::api::http {

/// What the handlers reach; shared by every request, alive as long as the server.
struct Services {
  std::shared_ptr<api::Processor> Processor;
  /// The text of "/version".
  std::string Info;
  options::HTTPAPIOptions Options;
  log::LoggerPtr APILogger;
  std::shared_ptr<storage::Filesystem> Images;
  std::shared_ptr<storage::Filesystem> Frontend;
  http::Dependencies Dependencies;
  /// Kept for the operations that need it; the server itself does not use it.
  std::shared_ptr<storage::SessionStorage> Sessions;
  /// Failed log-ins per user name and client address.
  std::shared_ptr<LoginThrottle> Throttle;
};

using Message = bhttp::request<bhttp::string_body>;

/// One request as a handler sees it: the message with its whole body, the matched route and its
/// path variables, the query, and the session the session check found.
class Request {
 public:
  Request(const http::Services& services, const http::Message& message, const http::Route& route,
          std::string_view path, boost::urls::params_view query, PathVars vars,
          std::optional<types::Session> session)
      : services_(services),
        message_(message),
        route_(route),
        path_(path),
        query_(query),
        vars_(std::move(vars)),
        session_(std::move(session)) {}

  const http::Services& Services() const { return services_; }
  api::Processor& Processor() const { return *services_.Processor; }
  const http::Message& Message() const { return message_; }
  const http::Route& Route() const { return route_; }
  /// The decoded, clean path.
  std::string_view Path() const { return path_; }
  std::string_view Body() const { return message_.body(); }
  /// The body of a route that spools it; null on every other route (Body() is then empty).
  const UploadFile* Upload() const { return upload_; }
  void SetUpload(const UploadFile* upload) { upload_ = upload; }
  /// The session of a route behind the session check; none on public routes.
  const std::optional<types::Session>& Session() const { return session_; }
  /// The client's address without its port ("127.0.0.1", "::1").
  std::string_view ClientAddress() const { return client_address_; }
  void SetClientAddress(std::string_view address) { client_address_ = address; }

  /// The path variable, empty when the route has none of that name.
  std::string_view Var(std::string_view name) const;
  /// The path variable as a number; 0 when it is not one.
  int64_t IntVar(std::string_view name) const;
  /// The first value of a query parameter.
  std::optional<std::string> Query(std::string_view key) const;
  /// Every value of a repeatable query parameter, in order.
  std::vector<std::string> QueryAll(std::string_view key) const;
  /// The query parameter as a number; 0 when missing or not a number.
  int64_t QueryInt(std::string_view key) const;

 private:
  const http::Services& services_;
  const http::Message& message_;
  const http::Route& route_;
  std::string_view path_;
  boost::urls::params_view query_;
  PathVars vars_;
  std::optional<types::Session> session_;
  const UploadFile* upload_ = nullptr;
  std::string_view client_address_;
};

}  // namespace norvane::api::http
