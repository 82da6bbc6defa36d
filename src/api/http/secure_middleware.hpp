#pragma once

#include <expected>
#include <optional>
#include <string_view>

#include "api/http/response.hpp"
#include "api/http/router.hpp"
#include "api/processor.hpp"
#include "log/logger.hpp"
#include "types/sessions/session.hpp"

namespace norvane::api::http {

/// The token of an "Authorization" value: split at every single blank it must give exactly
/// "Bearer" and the token. Anything else is no token.
std::optional<std::string_view> BearerToken(std::string_view authorization);

/// True when the route needs the session check for this request URI: every route under "/v1"
/// except log-in, which is exempt only when the whole URI is exactly its path.
bool NeedsSession(const Route& route, std::string_view target);

/// The token the session check authenticates: the path variable "token" when the request URI
/// begins with "/v1/ws/" (the header is ignored then), the bearer token otherwise.
std::optional<std::string_view> FindToken(std::string_view target, const PathVars& vars,
                                          std::string_view authorization);

/// The session check (blocking: it reads the user): the session of `token`, or the answer that
/// ends the request. 401 with ErrUnauthorized when there is no token or it does not
/// authenticate; for admin routes 403 with ErrForbidden when the user is not in "admin"; 403 for
/// a user who was disabled after logging in.
std::expected<types::Session, Response> CheckSession(api::Processor& processor,
                                                     const log::Logger& api_logger,
                                                     const Route& route,
                                                     std::optional<std::string_view> token);

/// 401 with the exact body of ErrUnauthorized.
Response Unauthorized();

}  // namespace norvane::api::http
