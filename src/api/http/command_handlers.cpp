/*
 * HTTP handlers for rule commands. Each one calls a single command operation on the request's
 * processor and turns the result into a JSON response or an error. Processor failures become
 * server errors and undecodable bodies become bad requests; single-command results all go through
 * CommandResponse.
 */
#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

#include "api/http/handler_errors.hpp"
#include "api/http/handlers.hpp"
#include "types/devices/device_json.hpp"
#include "util/json.hpp"

namespace norvane::api::http::handlers {
namespace {

// An error result becomes a server error; a value is serialized with status 200.
Response CommandResponse(const ApiResult<types::Command>& command) {
  if (!command) return ServerError(command.error());
  return JsonResponse(bhttp::status::ok, types::ToJson(*command));
}

// Create and update are one operation; the path's id is not used, the body's decides.
Response SaveCommand(Request& request, bool update) {
  // A body that fails to decode answers 400 with kIncorrectValue and the decoder's message, and
  // the processor is never called.
  types::Command command;
  if (auto st = jsonio::Decode(request.Body(), command); !st) {
    return BadRequest(error_types::kIncorrectValue, st.error().Message());
  }
  return CommandResponse(update ? request.Processor().UpdateCommand(std::move(command))
                                : request.Processor().AddCommand(std::move(command)));
}

}  // namespace

Response AddCommand(Request& request) {
  return SaveCommand(request, false);
}

Response UpdateCommand(Request& request) {
  return SaveCommand(request, true);
}

// Answers a JSON array in the order the processor returned the commands.
Response GetCommands(Request& request) {
  auto commands = request.Processor().GetCommands();
  if (!commands) return ServerError(commands.error());
  boost::json::array list;
  for (const auto& command : *commands) list.push_back(types::ToJson(command));
  return JsonResponse(bhttp::status::ok, list);
}

Response GetCommand(Request& request) {
  return CommandResponse(request.Processor().GetCommandByID(request.Var("id")));
}

// Success answers 204 with no body.
Response DeleteCommand(Request& request) {
  if (auto st = request.Processor().DeleteCommand(request.Var("id")); !st) {
    return ServerError(st.error());
  }
  return NoContent();
}

// Reads "command_id", the variable name in this route's pattern, not "id".
Response SwitchCommandState(Request& request) {
  return CommandResponse(request.Processor().SwitchCommandState(request.Var("command_id")));
}

// Answers an object keyed by type, each value being the array of that type's commands, e.g.
// {"<type>": [command, ...]}.
Response AvailableCommands(Request& request) {
  auto available = request.Processor().GetAvailableCommands();
  if (!available) return ServerError(available.error());
  boost::json::object map;
  for (const auto& [type, commands] : *available) {
    boost::json::array list;
    for (const auto& command : commands) list.push_back(types::ToJson(command));
    map[type] = std::move(list);
  }
  return JsonResponse(bhttp::status::ok, map);
}

}  // namespace norvane::api::http::handlers
