/*
 * Turns an answered request into one audit log entry, but only when its method and route pattern
 * appear in a fixed table of routes that change state. AuditAction looks the route up in that
 * table. Audit then builds the entry from the path variables, the session, the peer address and
 * the response, using ObjectOf to name what was touched and OutcomeOf to classify the status. A
 * route missing from the table produces no entry.
 */
#include "api/http/audit.hpp"

#include <array>
#include <boost/json/parse.hpp>
#include <utility>

namespace norvane::api::http {
namespace {

// One audited pair. A route matches only when both its method and its pattern equal these, so the
// same pattern under another method is not audited.
struct AuditedRoute {
  bhttp::verb Method;
  // The registered pattern, braces and all, compared with Route::Path rather than with the
  // concrete request path.
  std::string_view Path;
  std::string_view Action;
};

// Every route that changes state, GETs with side effects included.
constexpr std::array kAudited{
    AuditedRoute{bhttp::verb::delete_, "/v1/devices/{id}", "delete device"},
    AuditedRoute{bhttp::verb::post, "/v1/devices/{type}", "put device"},
    AuditedRoute{bhttp::verb::get, "/v1/devices/{id}/subdevices/reload", "reload subdevices"},
    AuditedRoute{bhttp::verb::get, "/v1/devices/{id}/service", "set service mode"},
    AuditedRoute{bhttp::verb::get, "/v1/devices/{id}/alarms/deactivate", "reset device alarm"},
    AuditedRoute{bhttp::verb::post, "/v1/devices/{id}/command/perform", "perform device action"},
    AuditedRoute{bhttp::verb::post, "/v1/events/processed/{event_id}", "acknowledge event"},
    AuditedRoute{bhttp::verb::delete_, "/v1/events/remove/{event_id}", "delete event"},
    AuditedRoute{bhttp::verb::delete_, "/v1/segments/remove/{segment_id}", "delete segment"},
    AuditedRoute{bhttp::verb::post, "/v1/segments/add", "put segment"},
    AuditedRoute{bhttp::verb::get, "/v1/segments/{id}/alarms/deactivate", "reset segment alarms"},
    AuditedRoute{bhttp::verb::post, "/v1/plans/add", "put plan"},
    AuditedRoute{bhttp::verb::delete_, "/v1/plans/remove/{plan_id}", "delete plan"},
    AuditedRoute{bhttp::verb::post, "/v1/plans/images/upload/{plan_id}", "upload plan background"},
    AuditedRoute{bhttp::verb::delete_, "/v1/plans/objects/remove/{plan_obj_id}",
                 "delete plan object"},
    AuditedRoute{bhttp::verb::post, "/v1/commands", "create rule command"},
    AuditedRoute{bhttp::verb::put, "/v1/commands/{id}", "update rule command"},
    AuditedRoute{bhttp::verb::delete_, "/v1/commands/{id}", "delete rule command"},
    AuditedRoute{bhttp::verb::get, "/v1/commands/{command_id}/change_state", "switch rule command"},
    AuditedRoute{bhttp::verb::post, "/v1/users", "update user"},
    AuditedRoute{bhttp::verb::put, "/v1/users", "create user"},
    AuditedRoute{bhttp::verb::delete_, "/v1/users/id/{id}", "delete user"},
    AuditedRoute{bhttp::verb::post, "/v1/service/update", "self-update"},
};

// Only small JSON answers are read back for the id of what was created.
constexpr size_t kMaxReadBack = 64 << 10;

// "id=5", "type=icmp"; for a route without path variables the "id" of the answer, which names
// what a create or update made.
std::string ObjectOf(const PathVars& vars, const Response& response) {
  std::string out;
  // Path variables come first, in the order vars holds them, joined by spaces: {id=5, name=x}
  // gives "id=5 name=x".
  for (const auto& [name, value] : vars) {
    if (!out.empty()) out += ' ';
    out += name + "=" + value;
  }
  // Only routes with no path variables, or with just "type", are read back. A DELETE on
  // "/v1/devices/{id}" with id 5 stops here with "id=5".
  const bool created = vars.empty() || (vars.size() == 1 && vars[0].first == "type");
  // A non-JSON body, or one over 65536 bytes, is never parsed.
  if (!created || response.Form != ResponseForm::kJson || response.Body.size() > kMaxReadBack) {
    return out;
  }
  boost::system::error_code ec;
  auto value = boost::json::parse(response.Body, ec);
  if (ec || !value.is_object()) return out;
  const auto* id = value.as_object().if_contains("id");
  if (id == nullptr) return out;
  if (!out.empty()) out += ' ';
  // With type=icmp and an answer of {"id":"abc"} the result is "type=icmp id=abc";
  // "/v1/segments/add" answered with {"id":12} gives "id=12".
  if (id->is_string()) return out + "id=" + std::string(id->get_string());
  if (id->is_int64()) return out + "id=" + std::to_string(id->get_int64());
  return out;
}

// Any code below 300, 1xx included, is "success". 401 and 403 are "refused". Everything else,
// redirects and 404 included, is "failed".
std::string_view OutcomeOf(bhttp::status status) {
  const auto code = static_cast<unsigned>(status);
  if (code < 300) return "success";
  if (status == bhttp::status::unauthorized || status == bhttp::status::forbidden) {
    return "refused";
  }
  return "failed";
}

}  // namespace

// Linear search of the table. A route with no method never matches and yields the empty view that
// Audit treats as unaudited.
std::string_view AuditAction(const Route& route) {
  if (!route.Method) return {};
  for (const auto& audited : kAudited) {
    if (audited.Method == *route.Method && audited.Path == route.Path) return audited.Action;
  }
  return {};
}

void Audit(const log::Logger& api_logger, const Route& route, const PathVars& vars,
           const std::optional<types::Session>& session, std::string_view remote_addr,
           const Response& response) {
  const std::string_view action = AuditAction(route);
  if (action.empty()) return;
  std::string user_id;
  std::string username;
  // Without a session both user fields stay empty; with a session but no loaded User only username
  // stays empty.
  if (session) {
    user_id = session->UserID;
    if (session->User) username = session->User->Username;
  }
  // The status is recorded twice, classified and as its number, e.g. "refused" with 403.
  api_logger.Info(kAuditMessage, {{"action", action},
                                  {"object", ObjectOf(vars, response)},
                                  {"user_id", user_id},
                                  {"username", username},
                                  {"remote_addr", remote_addr},
                                  {"outcome", OutcomeOf(response.Status)},
                                  {"status", static_cast<unsigned>(response.Status)}});
}

}  // namespace norvane::api::http
