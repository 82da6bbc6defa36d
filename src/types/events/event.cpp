/*
 * Builds, serialises and reads back the two event kinds: device state changes and segment state
 * changes. Both kinds share BaseToJson and ReadBase for the common keys, and ParamsToJson and
 * ReadParams for the optional device parameters, then add their own keys beside them, so an object
 * written by ToJson can be read back by FromJson. The factory functions stamp a fresh base through
 * NewBaseEvent before filling the kind's fields, and NewSegmentEvent also derives Message from the
 * state. LogFields and ToWebSocketEvent project the same fields into log fields and the
 * operator-facing form, taking the category from the state.
 */
#include "types/events/event.hpp"

#include <boost/json.hpp>

#include "types/devices/device_json.hpp"
#include "util/json.hpp"
#include "util/random.hpp"

namespace norvane::types {
namespace bj = boost::json;

namespace {

// Used when NewUUID yields nothing, so a newly created event still carries a non-empty identifier.
constexpr std::string_view kUnknownUUID = "unknown";

// Both time points go through jsonio::TimeValue, so processed_at is written even while the event
// is unprocessed and ProcessedAt is still the zero time point.
void BaseToJson(const BaseEvent& e, bj::object& o) {
  o["id"] = e.ID;
  o["uuid"] = e.UUID;
  o["timestamp"] = jsonio::TimeValue(e.Timestamp);
  o["message"] = e.Message;
  o["type"] = e.EventType;
  o["processed"] = e.Processed;
  o["processed_at"] = jsonio::TimeValue(e.ProcessedAt);
}

// An absent parameter set becomes JSON null rather than a missing key, so "device_params" is
// present in every ToJson output of both kinds.
bj::value ParamsToJson(const std::optional<DeviceEventParameters>& p) {
  if (!p) return nullptr;
  return ToJson(*p);
}

// The reads are chained on one MemberReader and its Status decides the result; members missing
// from the object keep their values in out.
Status ReadBase(const bj::object& o, BaseEvent& out) {
  jsonio::MemberReader read(o);
  read("id", out.ID)("uuid", out.UUID)("timestamp", out.Timestamp)("message", out.Message)(
      "type", out.EventType)("processed", out.Processed)("processed_at", out.ProcessedAt);
  return read.Status();
}

// There are three cases. An absent key leaves out unchanged and null clears it. Anything else is
// merged into a copy of the current value (or a default one), which is assigned only when FromJson
// succeeds, so a failed read leaves out as it was.
Status ReadParams(const bj::object& o, std::optional<DeviceEventParameters>& out) {
  auto it = o.find("device_params");
  if (it == o.end()) return Ok();
  if (it->value().is_null()) {
    out.reset();
    return Ok();
  }
  DeviceEventParameters p = out.value_or(DeviceEventParameters{});
  if (auto st = FromJson(it->value(), p); !st) return st;
  out = std::move(p);
  return Ok();
}

}  // namespace

log::Fields DeviceStateEvent::LogFields() const {
  return {{"device_id", static_cast<long long>(DeviceID)},
          {"state", State.str()},
          {"ts", FormatRfc3339(Timestamp)},
          {"type", Type()}};
}

// The category comes from the state's rule table: "alarm" gives "alarm", "error" gives
// "malfunction", and a word outside the vocabulary gives "message".
WebSocketEvent DeviceStateEvent::ToWebSocketEvent() const {
  WebSocketEvent w;
  w.ID = UUID;
  w.Time = Timestamp;
  w.Type = Type();
  w.State = State.str();
  w.Message = Message;
  w.ObjectType = event_object_types::kDevice;
  w.ObjectID = DeviceID;
  w.Category = State.Category();
  return w;
}

// The copy includes the BaseEvent part, so UUID and ID are kept; this is how a holder of a shared
// EventPtr gets an object it may change.
std::shared_ptr<Event> DeviceStateEvent::Clone() const {
  return std::make_shared<DeviceStateEvent>(*this);
}

bj::object DeviceStateEvent::ToJson() const {
  bj::object o;
  BaseToJson(*this, o);
  o["device_id"] = DeviceID;
  o["state"] = State.str();
  o["device_params"] = ParamsToJson(DeviceParameters);
  return o;
}

log::Fields SegmentEvent::LogFields() const {
  return {{"segment_id", static_cast<long long>(SegmentID)},
          {"state", State},
          {"ts", FormatRfc3339(Timestamp)},
          {"type", Type()}};
}

// Unlike the device kind, the category comes from SegmentCategory applied to the segment state
// word.
WebSocketEvent SegmentEvent::ToWebSocketEvent() const {
  WebSocketEvent w;
  w.ID = UUID;
  w.Time = Timestamp;
  w.Type = Type();
  w.State = State;
  w.Message = Message;
  w.ObjectType = event_object_types::kSegment;
  w.ObjectID = SegmentID;
  w.Category = SegmentCategory(State);
  return w;
}

std::shared_ptr<Event> SegmentEvent::Clone() const {
  return std::make_shared<SegmentEvent>(*this);
}

bj::object SegmentEvent::ToJson() const {
  bj::object o;
  BaseToJson(*this, o);
  o["segment_id"] = SegmentID;
  o["segment_name"] = SegmentName;
  o["state"] = State;
  o["device_params"] = ParamsToJson(DeviceParameters);
  return o;
}

void SegmentEvent::MessageBySegmentState() {
  Message = types::MessageBySegmentState(State);
}

// A failed NewUUID does not fail the event; the placeholder is used instead. ID, Message and the
// processed fields keep their defaults (0, empty, false and the zero time point).
BaseEvent NewBaseEvent(types::EventType type) {
  BaseEvent e;
  auto uuid = NewUUID();
  e.UUID = uuid ? *uuid : std::string(kUnknownUUID);
  e.Timestamp = Clock::now();
  e.EventType = std::move(type);
  return e;
}

std::shared_ptr<DeviceStateEvent> NewStateEvent(int64_t device_id, State state, std::string message,
                                                std::optional<DeviceEventParameters> params) {
  auto e = std::make_shared<DeviceStateEvent>();
  // The base is assigned first because it replaces the whole BaseEvent part, Message included;
  // setting Message before this line would lose it.
  e->Base() = NewBaseEvent(types::EventType(event_types::kDeviceState));
  e->Message = std::move(message);
  e->DeviceID = device_id;
  e->State = std::move(state);
  e->DeviceParameters = std::move(params);
  return e;
}

std::shared_ptr<SegmentEvent> NewSegmentEvent(int64_t segment_id, std::string segment_name,
                                              SegmentState state,
                                              std::optional<DeviceEventParameters> params) {
  auto e = std::make_shared<SegmentEvent>();
  // The base again comes first. MessageBySegmentState then runs last because it reads the State
  // assigned just above and would otherwise be overwritten by the base.
  e->Base() = NewBaseEvent(types::EventType(event_types::kSegmentState));
  e->SegmentID = segment_id;
  e->SegmentName = std::move(segment_name);
  e->State = std::move(state);
  e->DeviceParameters = std::move(params);
  e->MessageBySegmentState();
  return e;
}

// A null device gives no parameters, which then serialise as null under "device_params".
std::optional<DeviceEventParameters> NewDeviceEventParameters(const Device* device) {
  if (device == nullptr) return std::nullopt;
  return device->DeviceEventConfiguration();
}

std::string MessageBySegmentState(std::string_view segment_state) {
  if (segment_state == segment_states::kAlarm) return "segment_alarm_mode";
  if (segment_state == segment_states::kError) return "segment_error_state";
  if (segment_state == segment_states::kNormal) return "segment_normal_state";
  if (segment_state == segment_states::kServiceMode) return "segment_service_mode";
  return "Unknown state";
}

// State is read through a string seeded with the current word, so an absent "state" key keeps the
// old state. Each step runs only when the one before it succeeded, any failure is wrapped with
// "event", and State is rebuilt only after all steps succeed.
Status FromJson(const bj::value& value, DeviceStateEvent& out) {
  auto obj = jsonio::AsObject(value, "event");
  if (!obj) return Fail(obj.error());
  std::string state = out.State.str();
  Status st = ReadBase(**obj, out);
  if (st) st = jsonio::MemberReader(**obj)("device_id", out.DeviceID)("state", state).Status();
  if (st) st = ReadParams(**obj, out.DeviceParameters);
  if (!st) return Wrap("event", st.error());
  out.State = types::State(std::move(state));
  return Ok();
}

// This follows the same order as the device reader, but SegmentState is read straight into
// out.State with no intermediate string.
Status FromJson(const bj::value& value, SegmentEvent& out) {
  auto obj = jsonio::AsObject(value, "event");
  if (!obj) return Fail(obj.error());
  Status st = ReadBase(**obj, out);
  if (st) {
    st = jsonio::MemberReader(**obj)("segment_id", out.SegmentID)("segment_name", out.SegmentName)(
             "state", out.State)
             .Status();
  }
  if (st) st = ReadParams(**obj, out.DeviceParameters);
  if (!st) return Wrap("event", st.error());
  return Ok();
}

}  // namespace norvane::types
