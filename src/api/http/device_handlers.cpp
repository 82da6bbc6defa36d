/*
 * HTTP handlers for devices: each takes route variables, query and body from the Request, calls
 * the Processor (with the session where the call needs one) and turns the outcome into a response.
 * Decoding failures answer 400, a missing device in GetDevice 404, and other processor failures
 * 500. DeviceResponse writes a device as JSON and answers 500 for a null pointer.
 * DeactivateDeviceAlarm starts the reset and returns a polled answer that reruns its check until
 * the outcome is known.
 */
#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <limits>

#include "api/http/handler_errors.hpp"
#include "api/http/handlers.hpp"
#include "devices/factory.hpp"
#include "types/devices/device_json.hpp"
#include "util/json.hpp"

namespace norvane::api::http::handlers {
namespace {

// The boolean forms the clients send; anything else, or nothing, is false.
bool ParseBoolOrFalse(const std::optional<std::string>& text) {
  if (!text) return false;
  // Only exact matches count: "yes", "on" or "TRUE " with a blank all give false.
  static constexpr std::string_view kTrue[] = {"1", "t", "T", "TRUE", "true", "True"};
  for (auto t : kTrue) {
    if (*text == t) return true;
  }
  return false;
}

Response DeviceResponse(const types::DevicePtr& device) {
  // A null device is answered as a server error that carries no error value.
  if (!device) return FinishError(bhttp::status::internal_server_error, nullptr);
  return JsonTextResponse(bhttp::status::ok, types::DeviceJsonText(*device));
}

// The common keys and the kind's parameters, which sit beside them in one document. The kind
// comes from the path: a "device_type" in the body cannot make the record lie about it.
Status DecodeDevice(std::string_view body, types::Device& device) {
  auto value = jsonio::Parse(body);
  if (!value) return Fail(value.error());
  // The kind set by the factory is saved here and written back after decoding.
  types::BaseDevice base = device.GetBaseDevice();
  const std::string type = base.Type;
  if (auto st = types::FromJson(*value, base); !st) return st;
  // The stored column is a 32-bit count of nanoseconds: refuse what it cannot hold here, as a
  // bad request, instead of failing in the database.
  if (const auto ns = base.ConnectionTimeout.count();
      ns < 0 || ns > std::numeric_limits<int32_t>::max()) {
    return norvane::Fail("connection_timeout: " + std::to_string(ns) +
                         " ns is out of range (0 to 2147483647 ns, about 2.1 s)");
  }
  base.Type = type;
  device.SetBaseDevice(std::move(base));
  // The kind's parameters are decoded from the same body bytes as the common keys.
  return device.SetParamsFromBytes(body);
}

}  // namespace

Response GetDevice(Request& request) {
  auto device = request.Processor().GetDevice(*request.Session(), request.IntVar("id"));
  if (!device) {
    // Only a not-found error becomes 404; every other failure is a 500.
    if (device.error()->Type() == error_types::kDeviceNotFound) {
      return FinishError(bhttp::status::not_found, device.error());
    }
    return ServerError(device.error());
  }
  return DeviceResponse(*device);
}

Response DeleteDevice(Request& request) {
  // Every failure reported by the processor answers 500.
  if (auto st = request.Processor().DeleteDevice(request.IntVar("id")); !st) {
    return ServerError(st.error());
  }
  return NoContent();
}

Response AddDevice(Request& request) {
  // An empty body is refused before the type is looked up, so it reports a parse error even when
  // the type is unknown.
  if (request.Body().empty()) return BadRequest(error_types::kParseError);
  // The factory returns null for a type it does not know, which answers 400 naming the type.
  auto device = devices::NewDeviceByType(request.Var("type"));
  if (!device) {
    return BadRequest(error_types::kUnknownDeviceType,
                      "unknown device type: " + std::string(request.Var("type")));
  }
  if (auto st = DecodeDevice(request.Body(), *device); !st) {
    return BadRequest(error_types::kParseError,
                      "unable to unmarshal body: " + st.error().Message());
  }
  // The answer is the device as the processor returns it after adding, not the decoded one.
  auto added = request.Processor().AddDevice(std::move(device));
  if (!added) return ServerError(added.error());
  return DeviceResponse(*added);
}

Response GetAllDevices(Request& request) {
  auto devices = request.Processor().GetAllDevices(*request.Session());
  if (!devices) return ServerError(devices.error());
  return JsonTextResponse(bhttp::status::ok, types::DevicesJsonText(*devices));
}

Response ReloadSubDevices(Request& request) {
  auto device = request.Processor().ReadSubDevicesForDevice(request.IntVar("id"), true);
  if (!device) return ServerError(device.error());
  return DeviceResponse(*device);
}

Response SetServiceMode(Request& request) {
  // A missing or unrecognised "enabled" value turns service mode off: "enabled=yes" counts as
  // false.
  auto device = request.Processor().SetServiceMode(*request.Session(), request.IntVar("id"),
                                                   ParseBoolOrFalse(request.Query("enabled")));
  if (!device) return ServerError(device.error());
  return DeviceResponse(*device);
}

Response DeactivateDeviceAlarm(Request& request) {
  // Failing to start the reset and failing while polling map to the same two error types through
  // AlarmResetError.
  auto poll = request.Processor().BeginDeactivateAlarm(*request.Session(), request.IntVar("id"));
  if (!poll) {
    return AlarmResetError(poll.error(), error_types::kDeviceStateNotChanged,
                           error_types::kDeviceStateStillNotNormal);
  }
  // The poll callable is moved into the callback so it outlives the request; each run answers
  // nothing while the outcome is pending, an error response if the reset failed, or the device
  // once it is done.
  return Polled(kAlarmResetPollInterval, [poll = std::move(*poll)]() -> std::optional<Response> {
    auto outcome = poll();
    if (!outcome) return std::nullopt;
    if (!*outcome) {
      return AlarmResetError(outcome->error(), error_types::kDeviceStateNotChanged,
                             error_types::kDeviceStateStillNotNormal);
    }
    return DeviceResponse(**outcome);
  });
}

Response PerformAction(Request& request) {
  types::ActionRequest action;
  // A body that does not decode answers 400; the device id always comes from the path and
  // overwrites any id in the body.
  if (auto st = jsonio::Decode(request.Body(), action); !st) {
    return BadRequest(error_types::kParseError, st.error().Message());
  }
  action.DeviceID = request.IntVar("id");
  if (auto st = request.Processor().MakeAction(*request.Session(), action); !st) {
    return ServerError(st.error());
  }
  return JsonResponse(bhttp::status::ok, types::ToJson(types::ActionResponse{.Status = "success"}));
}

Response ForceMonitoring(Request& request) {
  // The call returns nothing to check, so the answer is always 204.
  request.Processor().ForceMonitoring();
  return NoContent();
}

}  // namespace norvane::api::http::handlers
