#pragma once

#include <boost/json/fwd.hpp>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "log/logger.hpp"
#include "types/devices/device.hpp"
#include "types/events/websocket_event.hpp"
#include "types/segments/segment.hpp"
#include "util/time.hpp"

namespace norvane::types {

/// What every event has.
struct BaseEvent {
  /// Row id from storage; 0 until the event has been read back.
  int64_t ID = 0;
  /// Made at creation, "unknown" when no UUID could be made; empty for events read back.
  std::string UUID;
  TimePoint Timestamp{};
  std::string Message;
  types::EventType EventType;
  bool Processed = false;
  /// The zero time point while not processed.
  TimePoint ProcessedAt{};
  friend bool operator==(const BaseEvent&, const BaseEvent&) = default;
};

/// A device or segment event.
///
/// Ownership across threads: an event is built by its producer and then shared as `EventPtr`
/// (std::shared_ptr<const Event>). Once written to a consumer or a queue it is never changed,
/// so any number of readers may hold it at once; a reader that wants to change it works on
/// Clone().
class Event {
 public:
  virtual ~Event() = default;

  virtual log::Fields LogFields() const = 0;
  virtual WebSocketEvent ToWebSocketEvent() const = 0;
  virtual EventType Type() const = 0;

  virtual const BaseEvent& Base() const = 0;
  virtual BaseEvent& Base() = 0;
  /// A separate copy of the whole event.
  virtual std::shared_ptr<Event> Clone() const = 0;
  /// The event's JSON object: the common keys at the top level and the kind's own beside them.
  virtual boost::json::object ToJson() const = 0;
};

using EventPtr = std::shared_ptr<const Event>;

/// A change of a device's state.
class DeviceStateEvent final : public Event, public BaseEvent {
 public:
  int64_t DeviceID = 0;
  types::State State;
  /// Null in JSON when absent.
  std::optional<DeviceEventParameters> DeviceParameters;

  log::Fields LogFields() const override;
  WebSocketEvent ToWebSocketEvent() const override;
  types::EventType Type() const override { return types::EventType(event_types::kDeviceState); }
  const BaseEvent& Base() const override { return *this; }
  BaseEvent& Base() override { return *this; }
  std::shared_ptr<Event> Clone() const override;
  boost::json::object ToJson() const override;
};

/// A change of a segment's state.
class SegmentEvent final : public Event, public BaseEvent {
 public:
  int64_t SegmentID = 0;
  std::string SegmentName;
  SegmentState State;
  /// The member device whose state decided the segment's state; null in JSON when none.
  std::optional<DeviceEventParameters> DeviceParameters;

  log::Fields LogFields() const override;
  WebSocketEvent ToWebSocketEvent() const override;
  types::EventType Type() const override { return types::EventType(event_types::kSegmentState); }
  const BaseEvent& Base() const override { return *this; }
  BaseEvent& Base() override { return *this; }
  std::shared_ptr<Event> Clone() const override;
  boost::json::object ToJson() const override;

  /// Sets Message from State (see MessageBySegmentState below).
  void MessageBySegmentState();
};

/// A new BaseEvent of `type`, stamped now, with a fresh UUID ("unknown" when none could be made).
BaseEvent NewBaseEvent(EventType type);

/// A device event stamped now with a fresh UUID.
std::shared_ptr<DeviceStateEvent> NewStateEvent(int64_t device_id, State state, std::string message,
                                                std::optional<DeviceEventParameters> params);
/// A segment event stamped now with a fresh UUID; its Message follows from `state`.
std::shared_ptr<SegmentEvent> NewSegmentEvent(int64_t segment_id, std::string segment_name,
                                              SegmentState state,
                                              std::optional<DeviceEventParameters> params);

/// The device's event parameters, or none when there is no device.
std::optional<DeviceEventParameters> NewDeviceEventParameters(const Device* device);

/// "segment_alarm_mode", "segment_error_state", "segment_normal_state",
/// "segment_service_mode", or "Unknown state" for any other segment state.
std::string MessageBySegmentState(std::string_view segment_state);

/// Reads a device event's JSON object (as written by ToJson) into `out`; absent members keep
/// their values.
Status FromJson(const boost::json::value& value, DeviceStateEvent& out);
Status FromJson(const boost::json::value& value, SegmentEvent& out);

}  // namespace norvane::types
