#pragma once

#include <optional>
#include <string_view>

#include "api/http/response.hpp"
#include "api/http/router.hpp"
#include "log/logger.hpp"
#include "types/sessions/session.hpp"

namespace norvane::api::http {

/// The message of every audit entry, so a log collector can pick them out.
inline constexpr std::string_view kAuditMessage = "API change";

/// What a route changes, as the audit trail names it ("delete device"); empty for a route that
/// changes nothing.
std::string_view AuditAction(const Route& route);

/// Writes the audit entry of an answered request when its route changes something: info on the
/// api logger with "action", "object", "user_id", "username", "remote_addr", "outcome" and
/// "status". Bodies never go into it, so neither does a password.
void Audit(const log::Logger& api_logger, const Route& route, const PathVars& vars,
           const std::optional<types::Session>& session, std::string_view remote_addr,
           const Response& response);

}  // namespace norvane::api::http
