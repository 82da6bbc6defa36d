#pragma once

#include <boost/json/fwd.hpp>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "log/logger.hpp"
#include "types/devices/device.hpp"
#include "util/error.hpp"
#include "util/time.hpp"

namespace norvane::types {

/// A segment's state word. Kept apart from the device `State`: the same word can mean another
/// display category for a segment than for a device.
using SegmentState = std::string;
namespace segment_states {
inline constexpr std::string_view kAlarm = "alarm";
inline constexpr std::string_view kError = "error";
inline constexpr std::string_view kNormal = "normal";
inline constexpr std::string_view kServiceMode = "service_mode";
inline constexpr std::string_view kUnknown = "unknown";
}  // namespace segment_states

/// A named group of devices with a state that follows its members.
struct Segment {
  int64_t ID = 0;
  SegmentState State;
  std::string Name;
  std::string Description;
  /// Membership, in stored order.
  std::vector<int64_t> DeviceIDs;
  /// The members as whole devices, filled when the API returns a segment; never read from JSON.
  DevicesList Devices;
  TimePoint LastUpdatedTimestamp{};
  TimePoint CreatedTimestamp{};
  TimePoint LastStateTimestamp{};

  /// "segment_id", "state", "devices_ids".
  log::Fields LogFields() const;
};

/// The segment state that a deciding member's device state gives.
SegmentState SegmentStateByDeviceState(const State& device_state);
/// "alarm" for "alarm", "malfunction" for "error", "message" for anything else.
std::string_view SegmentCategory(std::string_view segment_state);

boost::json::object ToJson(const Segment& segment);
/// Absent members keep their values; "devices" is ignored.
Status FromJson(const boost::json::value& value, Segment& out);

}  // namespace norvane::types
