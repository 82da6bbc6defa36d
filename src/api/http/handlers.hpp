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
/// Routes whose operations are not available yet.
Response NotImplemented(Request& request);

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
Response EventFilterValues(Request& request);
Response SetEventProcessed(Request& request);
Response RemoveEvent(Request& request);

}  // namespace norvane::api::http::handlers
