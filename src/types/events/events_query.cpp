/*
 * Converts the event search types to and from JSON. Filter lists are written as string arrays
 * under snake_case keys and read back through jsonio::MemberReader, so absent keys keep their
 * current values. Optional members are handled by hand: null clears them and a wrong type fails.
 * The request reader delegates nested filters to the filters reader and wraps its errors, and the
 * response writer turns each event into its own JSON object.
 */
#include "types/events/events_query.hpp"

#include <boost/json.hpp>

#include "util/json.hpp"

namespace norvane::types {
namespace bj = boost::json;

bj::object ToJson(const GetEventsFilters& f) {
  bj::object o;
  o["event_state"] = jsonio::StringList(f.EventState);
  o["segment_name"] = jsonio::StringList(f.SegmentName);
  o["device_addr"] = jsonio::StringList(f.DeviceAddr);
  o["circle_id"] = jsonio::StringList(f.CircleID);
  o["q5_device_type"] = jsonio::StringList(f.Q5DeviceType);
  o["q5_device_id"] = jsonio::StringList(f.Q5DeviceID);
  o["q5_device_port_id"] = jsonio::StringList(f.Q5DevicePortID);
  o["q5_device_name"] = jsonio::StringList(f.Q5DeviceName);
  o["q5_device_port_name"] = jsonio::StringList(f.Q5DevicePortName);
  // Processed is written only when set, so an absent key means no filter; the reader likewise
  // keeps the current value when the key is missing.
  if (f.Processed) o["processed"] = *f.Processed;
  return o;
}

Status FromJson(const bj::value& value, GetEventsFilters& out) {
  auto obj = jsonio::AsObject(value, "filters");
  if (!obj) return Fail(obj.error());
  jsonio::MemberReader read(**obj);
  read("event_state", out.EventState)("segment_name", out.SegmentName)(
      "device_addr", out.DeviceAddr)("circle_id", out.CircleID)("q5_device_type", out.Q5DeviceType)(
      "q5_device_id", out.Q5DeviceID)("q5_device_port_id", out.Q5DevicePortID)(
      "q5_device_name", out.Q5DeviceName)("q5_device_port_name", out.Q5DevicePortName);
  if (!read.Status()) return Wrap("filters", read.Status().error());
  // Null resets to no filter and a boolean sets it. Anything else fails; for example, the string
  // "true" returns the error below.
  if (auto it = (*obj)->find("processed"); it != (*obj)->end()) {
    if (it->value().is_null()) {
      out.Processed.reset();
    } else if (it->value().is_bool()) {
      out.Processed = it->value().get_bool();
    } else {
      return Fail("filters: invalid value for \"processed\": expected a boolean");
    }
  }
  return Ok();
}

bj::object ToJson(const GetEventsRequest& r) {
  bj::object o;
  o["begin"] = r.Begin;
  o["end"] = r.End;
  o["event_types"] = jsonio::StringList(r.EventTypes);
  o["page"] = r.Page;
  o["count"] = r.Count;
  o["order_by"] = r.OrderBy;
  o["order_type"] = r.OrderType;
  // User and Filters are written as null when absent, unlike Processed, which is left out.
  o["user"] = r.User ? bj::value(ToJson(*r.User)) : bj::value(nullptr);
  o["filters"] = r.Filters ? bj::value(ToJson(*r.Filters)) : bj::value(nullptr);
  return o;
}

Status FromJson(const bj::value& value, GetEventsRequest& out) {
  auto obj = jsonio::AsObject(value, "events request");
  if (!obj) return Fail(obj.error());
  jsonio::MemberReader read(**obj);
  read("begin", out.Begin)("end", out.End)("event_types", out.EventTypes)("page", out.Page)(
      "count", out.Count)("order_by", out.OrderBy)("order_type", out.OrderType);
  if (!read.Status()) return Wrap("events request", read.Status().error());
  // Nested filters are merged into a copy of the current filters and stored only when the read
  // succeeds, so a bad filter object leaves out.Filters unchanged. The filters reader's error is
  // wrapped again with "events request".
  if (auto it = (*obj)->find("filters"); it != (*obj)->end()) {
    if (it->value().is_null()) {
      out.Filters.reset();
    } else {
      GetEventsFilters filters = out.Filters.value_or(GetEventsFilters{});
      if (auto st = FromJson(it->value(), filters); !st) return Wrap("events request", st.error());
      out.Filters = std::move(filters);
    }
  }
  // "user" is left alone: a client must not choose whose allowed lists apply.
  return Ok();
}

bj::object ToJson(const FilterValues& v) {
  bj::object o;
  o["segment_name"] = jsonio::StringList(v.SegmentName);
  o["device_addr"] = jsonio::StringList(v.DeviceAddr);
  o["circle_id"] = jsonio::StringList(v.CircleID);
  o["q5_device_type"] = jsonio::StringList(v.Q5DeviceType);
  o["q5_device_id"] = jsonio::StringList(v.Q5DeviceID);
  o["q5_device_port_id"] = jsonio::StringList(v.Q5DevicePortID);
  o["q5_device_name"] = jsonio::StringList(v.Q5DeviceName);
  o["q5_device_port_name"] = jsonio::StringList(v.Q5DevicePortName);
  return o;
}

Status FromJson(const bj::value& value, FilterValues& out) {
  auto obj = jsonio::AsObject(value, "filter values");
  if (!obj) return Fail(obj.error());
  jsonio::MemberReader read(**obj);
  read("segment_name", out.SegmentName)("device_addr", out.DeviceAddr)("circle_id", out.CircleID)(
      "q5_device_type", out.Q5DeviceType)("q5_device_id", out.Q5DeviceID)(
      "q5_device_port_id", out.Q5DevicePortID)("q5_device_name", out.Q5DeviceName)(
      "q5_device_port_name", out.Q5DevicePortName);
  if (!read.Status()) return Wrap("filter values", read.Status().error());
  return Ok();
}

// Null entries in Events are skipped, so the array can be shorter than Events while "count" still
// reports all matching events.
bj::object ToJson(const GetEventResponse& r) {
  bj::array events;
  events.reserve(r.Events.size());
  for (const auto& e : r.Events) {
    if (e) events.emplace_back(e->ToJson());
  }
  bj::object o;
  o["events"] = std::move(events);
  o["page_number"] = r.PageNumber;
  o["count"] = r.Count;
  return o;
}

}  // namespace norvane::types
