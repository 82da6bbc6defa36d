#pragma once

#include "api/http/request.hpp"
#include "api/http/response.hpp"

/// The handlers of the route table, one file per route group. Each parses the request, calls at
/// most one processor operation and answers.
namespace norvane::api::http::handlers {

// system_handlers.cpp
Response Health(Request& request);
Response Version(Request& request);
Response Root(Request& request);

// observability_handlers.cpp
/// The Prometheus exposition of the process's series.
Response Metrics(Request& request);
/// The OpenAPI document of the REST interface.
Response OpenAPI(Request& request);

// static_handlers.cpp
Response Frontend(Request& request);
Response PlanImage(Request& request);

// debug_handlers.cpp
Response DebugIndex(Request& request);
Response DebugCmdline(Request& request);
Response DebugUnavailable(Request& request);

// user_handlers.cpp
Response LogIn(Request& request);
Response AddUser(Request& request);
Response UpdateUser(Request& request);
Response GetUsers(Request& request);
Response OwnUser(Request& request);
Response GetUser(Request& request);
Response DeleteUser(Request& request);

// event_handlers.cpp
Response EventsByTypes(Request& request);
Response EventsByFilter(Request& request);
/// All matching events as CSV, streamed.
Response ExportEvents(Request& request);
Response EventFilterValues(Request& request);
Response SetEventProcessed(Request& request);
Response RemoveEvent(Request& request);

// device_handlers.cpp
Response GetDevice(Request& request);
Response DeleteDevice(Request& request);
Response AddDevice(Request& request);
Response GetAllDevices(Request& request);
Response ReloadSubDevices(Request& request);
Response SetServiceMode(Request& request);
Response DeactivateDeviceAlarm(Request& request);
Response PerformAction(Request& request);
Response ForceMonitoring(Request& request);

// command_handlers.cpp
Response AddCommand(Request& request);
Response UpdateCommand(Request& request);
Response GetCommands(Request& request);
Response GetCommand(Request& request);
Response DeleteCommand(Request& request);
Response SwitchCommandState(Request& request);
Response AvailableCommands(Request& request);

// segment_handlers.cpp
Response GetSegment(Request& request);
Response RemoveSegment(Request& request);
Response PutSegment(Request& request);
Response GetSegments(Request& request);
Response DeactivateSegmentAlarms(Request& request);

// plan_handlers.cpp
Response GetPlans(Request& request);
Response PutPlan(Request& request);
Response GetPlan(Request& request);
Response RemovePlan(Request& request);
Response UploadPlanBackground(Request& request);
Response RemovePlanObject(Request& request);

// update_handlers.cpp
Response SelfUpdate(Request& request);

}  // namespace norvane::api::http::handlers
