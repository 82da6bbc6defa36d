/*
 * Carries out the session check in steps. NeedsSession decides whether the route needs one.
 * FindToken takes the token from the WebSocket path or from the bearer header. CheckSession
 * authenticates it through the processor, then refuses disabled users and, on admin routes, users
 * outside the admin group.
 */
#include "api/http/secure_middleware.hpp"

namespace norvane::api::http {
namespace {

constexpr std::string_view kLogInURI = "/v1/login";
constexpr std::string_view kWebSocketPrefix = "/v1/ws/";

// A session without a user or an access config counts as not admin.
bool IsAdmin(const types::Session& session) {
  return session.User && session.User->AccessConfig &&
         session.User->AccessConfig->Group == types::groups::kAdmin;
}

}  // namespace

std::optional<std::string_view> BearerToken(std::string_view authorization) {
  // The split is at the first blank. "Bearer  abc" leaves " abc", which contains a blank and is
  // refused. "bearer abc" is refused because the scheme is compared case-sensitively.
  auto blank = authorization.find(' ');
  if (blank == std::string_view::npos) return std::nullopt;
  std::string_view scheme = authorization.substr(0, blank);
  std::string_view token = authorization.substr(blank + 1);
  if (scheme != "Bearer" || token.find(' ') != std::string_view::npos) return std::nullopt;
  return token;
}

bool NeedsSession(const Route& route, std::string_view target) {
  switch (route.Access) {
    case AccessRule::kPublic:
      return false;
    case AccessRule::kLogIn:
      // The target is the whole request URI, so "/v1/login?x=1" is not exempt and needs a session.
      return target != kLogInURI;
    default:
      return true;
  }
}

std::optional<std::string_view> FindToken(std::string_view target, const PathVars& vars,
                                          std::string_view authorization) {
  // The test is on the raw request URI. On these paths the Authorization header is never
  // consulted, even when the path variable is missing.
  if (target.starts_with(kWebSocketPrefix)) {
    for (const auto& [name, value] : vars) {
      if (name == "token") return std::string_view(value);
    }
    return std::nullopt;
  }
  return BearerToken(authorization);
}

Response Unauthorized() {
  return FinishError(bhttp::status::unauthorized, ErrUnauthorized);
}

std::expected<types::Session, Response> CheckSession(api::Processor& processor,
                                                     const log::Logger& api_logger,
                                                     const Route& route,
                                                     std::optional<std::string_view> token) {
  // A missing token fails before any lookup, so no storage read happens.
  if (!token) return std::unexpected(Unauthorized());
  api_logger.Debug("try to authenticate");
  std::optional<types::Session> session = processor.Authenticate(*token);
  // A session without a user is treated like a token that does not authenticate: 401, not 403.
  if (!session || !session->User) return std::unexpected(Unauthorized());
  // Rights come from the user as stored now: a user disabled after logging in is refused at
  // once rather than when the token expires.
  if (!session->User->Enabled) {
    return std::unexpected(FinishError(bhttp::status::forbidden, ErrForbidden));
  }
  // The disabled check comes first, so a disabled admin is refused as disabled. Every other access
  // rule needs only an authenticated, enabled user.
  if (route.Access == AccessRule::kAdmin && !IsAdmin(*session)) {
    return std::unexpected(FinishError(bhttp::status::forbidden, ErrForbidden));
  }
  return std::move(*session);
}

}  // namespace norvane::api::http
