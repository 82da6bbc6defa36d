#pragma once

#include <boost/json/fwd.hpp>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "util/time.hpp"

namespace norvane::types {

using EventType = std::string;
namespace event_types {
inline constexpr std::string_view kDeviceState = "Device state";
inline constexpr std::string_view kSegmentState = "Segment state";
}  // namespace event_types

using EventObjectType = std::string;
namespace event_object_types {
inline constexpr std::string_view kDevice = "device";
inline constexpr std::string_view kSegment = "segment";
}  // namespace event_object_types

/// How an event is displayed: "alarm", "malfunction" or "message".
using Category = std::string;
namespace categories {
inline constexpr std::string_view kAlarm = "alarm";
inline constexpr std::string_view kMalfunction = "malfunction";
inline constexpr std::string_view kMessage = "message";
}  // namespace categories

/// The form of an event sent to live clients.
struct WebSocketEvent {
  std::string ID;
  TimePoint Time{};
  EventType Type;
  std::string State;
  std::string Message;
  EventObjectType ObjectType;
  int64_t ObjectID = 0;
  /// Not filled by the conversion: before sending, the device or segment as the receiving user
  /// may see it. Null in JSON when absent.
  std::shared_ptr<const boost::json::value> Object;
  types::Category Category;
};

boost::json::object ToJson(const WebSocketEvent& event);

}  // namespace norvane::types
