/*
 * Converts segments to and from JSON, builds their log fields, and maps a device state onto a
 * segment state and a segment state onto a display category.
 */
#include "types/segments/segment.hpp"

#include <boost/json.hpp>

#include "types/devices/device_json.hpp"
#include "util/json.hpp"

namespace norvane::types {
namespace bj = boost::json;

log::Fields Segment::LogFields() const {
  // Joins the member IDs with spaces inside brackets: {3, 7, 12} gives "[3 7 12]", and no members
  // give "[]".
  std::string ids = "[";
  for (std::size_t i = 0; i < DeviceIDs.size(); ++i) {
    if (i > 0) ids += ' ';
    ids += std::to_string(DeviceIDs[i]);
  }
  ids += ']';
  return {{"segment_id", static_cast<long long>(ID)}, {"state", State}, {"devices_ids", ids}};
}

// Compares by the state's text; any word not listed here, an empty one included, maps to unknown.
// For example, a device in service mode gives a normal segment, and an unavailable device gives an
// alarm segment.
SegmentState SegmentStateByDeviceState(const State& device_state) {
  const std::string& s = device_state.str();
  if (s == states::kAlarm.str() || s == states::kBlockOpened.str() || s == states::kMissed.str() ||
      s == states::kDeviceUnavailable.str()) {
    return SegmentState(segment_states::kAlarm);
  }
  if (s == states::kError.str()) return SegmentState(segment_states::kError);
  if (s == states::kNormal.str() || s == states::kDeactivated.str() ||
      s == states::kServiceMode.str() || s == states::kAlarmsDisabled.str()) {
    return SegmentState(segment_states::kNormal);
  }
  return SegmentState(segment_states::kUnknown);
}

// Chained with the function above, a device in error gives segment state "error" and so the
// category "malfunction"; "normal", "service_mode" and "unknown" all fall through to "message".
std::string_view SegmentCategory(std::string_view segment_state) {
  if (segment_state == segment_states::kAlarm) return "alarm";
  if (segment_state == segment_states::kError) return "malfunction";
  return "message";
}

bj::object ToJson(const Segment& s) {
  bj::object o;
  o["id"] = s.ID;
  o["state"] = s.State;
  o["name"] = s.Name;
  o["description"] = s.Description;
  o["devices_ids"] = jsonio::IntList(s.DeviceIDs);
  o["devices"] = ToJson(s.Devices);
  o["updated_at"] = jsonio::TimeValue(s.LastUpdatedTimestamp);
  o["created_at"] = jsonio::TimeValue(s.CreatedTimestamp);
  o["last_state_at"] = jsonio::TimeValue(s.LastStateTimestamp);
  return o;
}

Status FromJson(const bj::value& value, Segment& out) {
  auto obj = jsonio::AsObject(value, "segment");
  if (!obj) return Fail(obj.error());
  jsonio::MemberReader read(**obj);
  // Nothing here checks that State is one of the segment_states words; any string read is kept as
  // it is.
  read("id", out.ID)("state", out.State)("name", out.Name)("description", out.Description)(
      "devices_ids", out.DeviceIDs)("updated_at", out.LastUpdatedTimestamp)(
      "created_at", out.CreatedTimestamp)("last_state_at", out.LastStateTimestamp);
  if (!read.Status()) return Wrap("segment", read.Status().error());
  // "devices" is not read: membership is set through "devices_ids" only.
  return Ok();
}

}  // namespace norvane::types
