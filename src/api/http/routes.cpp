#include "api/http/routes.hpp"

#include "api/http/handlers.hpp"

namespace norvane::api::http {

std::vector<Route> RouteTable(bool debug) {
  using enum AccessRule;
  using bhttp::verb;
  namespace h = handlers;
  constexpr std::optional<verb> kAnyMethod;
  const auto pending = &h::NotImplemented;

  std::vector<Route> routes{
      {verb::get, "/health", kPublic, &h::Health},
      {verb::get, "/version", kPublic, &h::Version},
      {kAnyMethod, "/main", kPublic, &h::Frontend, true},
      {kAnyMethod, "/", kPublic, &h::Root},

      {verb::get, "/v1/devices/{id}", kAny, pending},
      {verb::delete_, "/v1/devices/{id}", kAdmin, pending},
      {verb::post, "/v1/devices/{type}", kAdmin, pending},
      {verb::get, "/v1/devices/", kAny, pending},
      {verb::get, "/v1/devices/{id}/subdevices/reload", kAdmin, pending},
      {verb::get, "/v1/devices/{id}/service", kAny, pending},
      {verb::get, "/v1/devices/{id}/alarms/deactivate", kAny, pending},
      {verb::post, "/v1/devices/{id}/command/perform", kAny, pending},

      {verb::get, "/v1/events/all", kAny, &h::EventsByTypes},
      {verb::get, "/v1/events/new/all", kAny, &h::EventsByFilter},
      {verb::get, "/v1/events/filter/values", kAny, &h::EventFilterValues},
      {verb::post, "/v1/events/processed/{event_id}", kAny, &h::SetEventProcessed},
      {verb::delete_, "/v1/events/remove/{event_id}", kAny, &h::RemoveEvent},

      {verb::get, "/v1/segments/get/{segment_id}", kAny, pending},
      {verb::delete_, "/v1/segments/remove/{segment_id}", kAdmin, pending},
      {verb::post, "/v1/segments/add", kAdmin, pending},
      {verb::get, "/v1/segments/all", kAny, pending},
      {verb::get, "/v1/segments/{id}/alarms/deactivate", kAny, pending},

      {verb::post, "/v1/monitoring/force", kAny, pending},

      {verb::get, "/v1/plans/all", kAny, pending},
      {verb::post, "/v1/plans/add", kAdmin, pending},
      {verb::get, "/v1/plans/get/{plan_id}", kAny, pending},
      {verb::delete_, "/v1/plans/remove/{plan_id}", kAdmin, pending},
      {verb::post, "/v1/plans/images/upload/{plan_id}", kAdmin, pending},
      {verb::delete_, "/v1/plans/objects/remove/{plan_obj_id}", kAdmin, pending},
      {verb::get, "/v1/plans/images/get", kAny, &h::PlanImage, true},

      {kAnyMethod, "/v1/ws/events/{token}", kPathToken, pending},

      {verb::post, "/v1/commands", kAdmin, pending},
      {verb::get, "/v1/commands", kAny, pending},
      {verb::get, "/v1/commands/{id}", kAny, pending},
      {verb::put, "/v1/commands/{id}", kAdmin, pending},
      {verb::delete_, "/v1/commands/{id}", kAdmin, pending},
      {verb::get, "/v1/commands/{command_id}/change_state", kAny, pending},
      {verb::get, "/v1/commands/list/available", kAny, pending},

      // POST updates and PUT creates.
      {verb::post, "/v1/users", kAdmin, &h::UpdateUser, false, kSecretRequestBody},
      {verb::put, "/v1/users", kAdmin, &h::AddUser, false, kSecretRequestBody},
      {verb::get, "/v1/users", kAdmin, &h::GetUsers},
      {verb::get, "/v1/users/token", kAny, &h::OwnUser},
      {verb::get, "/v1/users/id/{id}", kAny, &h::GetUser},
      {verb::delete_, "/v1/users/id/{id}", kAdmin, &h::DeleteUser},
      {verb::post, "/v1/login", kLogIn, &h::LogIn, false, kSecretRequestBody | kSecretResponseBody},

      {verb::post, "/v1/service/update", kAdmin, pending},
  };
  if (debug) {
    routes.insert(routes.end(),
                  {
                      {kAnyMethod, "/debug/pprof/cmdline", kPublic, &h::DebugCmdline},
                      {kAnyMethod, "/debug/pprof/profile", kPublic, &h::DebugUnavailable},
                      {kAnyMethod, "/debug/pprof/symbol", kPublic, &h::DebugUnavailable},
                      {kAnyMethod, "/debug/pprof/trace", kPublic, &h::DebugUnavailable},
                      {kAnyMethod, "/debug/pprof/", kPublic, &h::DebugIndex, true},
                  });
  }
  return routes;
}

}  // namespace norvane::api::http
