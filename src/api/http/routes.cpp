/*
 * Builds the server's route table in matching order. Router::Find takes the first route that fits,
 * so the order of entries decides which handler serves a path that several templates fit. Optional
 * routes are added last: "/metrics" after the fixed public routes, and the debug pages at the end.
 */
#include "api/http/routes.hpp"

#include "api/http/handlers.hpp"

namespace norvane::api::http {

std::vector<Route> RouteTable(bool debug, bool metrics) {
  using enum AccessRule;
  using bhttp::verb;
  namespace h = handlers;
  // An empty optional means the route accepts every method.
  constexpr std::optional<verb> kAnyMethod;

  // Entries fill Method, Path, Access, Handle, Prefix, Secrets and SpoolBody by position. Order
  // matters. A POST to "/v1/devices/5" first fits the GET and DELETE templates on "{id}" by path,
  // which puts their methods into Allow, and is then served by AddDevice with type "5". "/" is not
  // a prefix route, so it serves only the root, while "/main" serves every path beneath it.
  std::vector<Route> routes{
      {verb::get, "/health", kPublic, &h::Health},
      {verb::get, "/version", kPublic, &h::Version},
      {verb::get, "/openapi.json", kPublic, &h::OpenAPI},
      {kAnyMethod, "/main", kPublic, &h::Frontend, true},
      {kAnyMethod, "/", kPublic, &h::Root},

      {verb::get, "/v1/devices/{id}", kAny, &h::GetDevice},
      {verb::delete_, "/v1/devices/{id}", kAdmin, &h::DeleteDevice},
      // The body carries the controller's password.
      {verb::post, "/v1/devices/{type}", kAdmin, &h::AddDevice, false, kSecretRequestBody},
      {verb::get, "/v1/devices/", kAny, &h::GetAllDevices},
      {verb::get, "/v1/devices/{id}/subdevices/reload", kAdmin, &h::ReloadSubDevices},
      {verb::get, "/v1/devices/{id}/service", kAny, &h::SetServiceMode},
      {verb::get, "/v1/devices/{id}/alarms/deactivate", kAny, &h::DeactivateDeviceAlarm},
      {verb::post, "/v1/devices/{id}/command/perform", kAny, &h::PerformAction},

      {verb::get, "/v1/events/all", kAny, &h::EventsByTypes},
      {verb::get, "/v1/events/new/all", kAny, &h::EventsByFilter},
      {verb::get, "/v1/events/export", kAny, &h::ExportEvents},
      {verb::get, "/v1/events/filter/values", kAny, &h::EventFilterValues},
      {verb::post, "/v1/events/processed/{event_id}", kAny, &h::SetEventProcessed},
      {verb::delete_, "/v1/events/remove/{event_id}", kAny, &h::RemoveEvent},

      {verb::get, "/v1/segments/get/{segment_id}", kAny, &h::GetSegment},
      {verb::delete_, "/v1/segments/remove/{segment_id}", kAdmin, &h::RemoveSegment},
      {verb::post, "/v1/segments/add", kAdmin, &h::PutSegment},
      {verb::get, "/v1/segments/all", kAny, &h::GetSegments},
      {verb::get, "/v1/segments/{id}/alarms/deactivate", kAny, &h::DeactivateSegmentAlarms},

      {verb::post, "/v1/monitoring/force", kAny, &h::ForceMonitoring},

      {verb::get, "/v1/plans/all", kAny, &h::GetPlans},
      {verb::post, "/v1/plans/add", kAdmin, &h::PutPlan},
      {verb::get, "/v1/plans/get/{plan_id}", kAny, &h::GetPlan},
      {verb::delete_, "/v1/plans/remove/{plan_id}", kAdmin, &h::RemovePlan},
      {verb::post, "/v1/plans/images/upload/{plan_id}", kAdmin, &h::UploadPlanBackground},
      {verb::delete_, "/v1/plans/objects/remove/{plan_obj_id}", kAdmin, &h::RemovePlanObject},
      {verb::get, "/v1/plans/images/get", kAny, &h::PlanImage, true},

      {.Method = kAnyMethod,
       .Path = "/v1/ws/events/{token}",
       .Access = kPathToken,
       .EventStream = true},

      {verb::post, "/v1/commands", kAdmin, &h::AddCommand},
      {verb::get, "/v1/commands", kAny, &h::GetCommands},
      {verb::get, "/v1/commands/{id}", kAny, &h::GetCommand},
      {verb::put, "/v1/commands/{id}", kAdmin, &h::UpdateCommand},
      {verb::delete_, "/v1/commands/{id}", kAdmin, &h::DeleteCommand},
      {verb::get, "/v1/commands/{command_id}/change_state", kAny, &h::SwitchCommandState},
      {verb::get, "/v1/commands/list/available", kAny, &h::AvailableCommands},

      // POST updates and PUT creates.
      {verb::post, "/v1/users", kAdmin, &h::UpdateUser, false, kSecretRequestBody},
      {verb::put, "/v1/users", kAdmin, &h::AddUser, false, kSecretRequestBody},
      {verb::get, "/v1/users", kAdmin, &h::GetUsers},
      {verb::get, "/v1/users/token", kAny, &h::OwnUser},
      {verb::get, "/v1/users/id/{id}", kAny, &h::GetUser},
      {verb::delete_, "/v1/users/id/{id}", kAdmin, &h::DeleteUser},
      {verb::post, "/v1/login", kLogIn, &h::LogIn, false, kSecretRequestBody | kSecretResponseBody},

      {verb::post, "/v1/service/update", kAdmin, &h::SelfUpdate, false, kNoSecret, true},
  };
  if (metrics) {
    // Open like "/health" so Prometheus scrapes without a token; the series carry no secrets.
    routes.insert(routes.begin() + 2, {verb::get, "/metrics", kPublic, &h::Metrics});
  }
  if (debug) {
    // The exact debug pages come before the "/debug/pprof/" prefix route, so they win over it. The
    // prefix route takes every other path beneath "/debug/pprof/".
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
