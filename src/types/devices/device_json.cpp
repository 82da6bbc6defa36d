/*
 * Converts device records, event parameters, supported commands and action requests and responses
 * to and from Boost.JSON. A device document holds the common record's members, then the kind's
 * parameters, then its display members. Sub-devices nest through DeviceToJson and ListToJson. The
 * text forms are built in a per-thread arena and serialised into a buffer sized from the thread's
 * previous answer. Each FromJson requires an object and reads its members with MemberReader,
 * adding a context name to errors.
 */
#include "types/devices/device_json.hpp"

#include <algorithm>
#include <boost/json.hpp>
#include <boost/json/monotonic_resource.hpp>
#include <memory>

#include "util/json.hpp"

namespace norvane::types {
namespace bj = boost::json;
using jsonio::Read;

namespace {

// Fixed-size parts of a device document are built with emplace on a reserved object: every
// member lands in `sp`'s memory, in the order clients have always seen.
constexpr size_t kDeviceMembers = 32;

// A null pointer becomes JSON null, so the entries keep their positions.
bj::array ListToJson(const DevicesList& devices, const bj::storage_ptr& sp) {
  bj::array out(sp);
  out.reserve(devices.size());
  for (const auto& d : devices) {
    if (d) {
      out.emplace_back(DeviceToJson(*d, sp));
    } else {
      out.emplace_back(nullptr);
    }
  }
  return out;
}

std::string TimeText(TimePoint t) {
  return FormatRfc3339(t);
}

// The serialised value, written straight into the text. The text starts at the size of the
// thread's previous answer, so a tree read again and again is written without regrowing.
std::string Serialize(const bj::value& value) {
  // The first guess is 16 KiB. It is thread_local, so each thread sizes from its own last answer.
  thread_local size_t last_size = 16 << 10;
  bj::serializer sr;
  sr.reset(&value);
  std::string out;
  // Adds a quarter of headroom, so an answer slightly larger than the last still fits in one pass.
  size_t capacity = last_size + last_size / 4;
  while (!sr.done()) {
    const size_t used = out.size();
    // Once the text has filled its capacity, the next buffer is at least twice as large. From the
    // 20480-byte start, a 50000-byte answer fills 20480, then 40960, then finishes within 81920.
    if (used == out.capacity()) capacity = std::max(capacity, 2 * used);
    // The callback returns the bytes kept: those already written plus those the serializer added
    // to the free tail. The serializer resumes where the previous pass stopped.
    out.resize_and_overwrite(std::max(capacity, out.capacity()), [&](char* data, size_t size) {
      return used + sr.read(data + used, size - used).size();
    });
  }
  // With the 50000-byte answer above, the thread's next call starts at 62500 bytes.
  last_size = out.size();
  return out;
}

// The serialised document built by `build` in an arena: a tree's thousands of small members
// cost no allocation each. The thread keeps its arena's first block, so answers of the usual
// size allocate nothing for their document at all.
template <class Build>
std::string ArenaJsonText(const Build& build) {
  constexpr size_t kArenaBlock = 1 << 20;
  // The block is allocated once per thread and reused by every call. The monotonic arena, which
  // draws on this block first, is rebuilt each time and released when the call returns.
  thread_local std::unique_ptr<unsigned char[]> block(new unsigned char[kArenaBlock]);
  bj::monotonic_resource arena(block.get(), kArenaBlock);
  bj::storage_ptr sp(&arena);
  // Serialising happens before the arena goes out of scope. Only the returned string outlives it.
  return Serialize(bj::value(build(sp), sp));
}

}  // namespace

// connection_timeout is written as the Duration's raw tick count. subdevices, parentID and
// supported_commands are left out when empty or zero. Every other member is always written.
bj::object ToJson(const BaseDevice& d, bj::storage_ptr sp) {
  bj::object o(kDeviceMembers, sp);
  o.emplace("id", d.ID);
  o.emplace("description", d.Description);
  o.emplace("connection_timeout", static_cast<int64_t>(d.ConnectionTimeout.count()));
  o.emplace("device_type", d.Type);
  if (!d.SubDevices.empty()) o.emplace("subdevices", ListToJson(d.SubDevices, sp));
  o.emplace("last_state", d.LastState.str());
  o.emplace("state_description", d.StateDescription);
  o.emplace("alarm_active", d.AlarmActive);
  o.emplace("main_parent_id", d.MainParentID);
  o.emplace("main_device_description", d.MainDeviceDescription);
  o.emplace("device_internal_addr", d.DeviceInternalAddr);
  o.emplace("service_mode", d.ServiceMode);
  o.emplace("alarms_disabled", d.AlarmsDisabled);
  if (d.ParentDeviceID != 0) o.emplace("parentID", d.ParentDeviceID);
  o.emplace("controllable", d.Controllable);
  if (!d.SupportedCommands.empty()) {
    bj::array commands(sp);
    commands.reserve(d.SupportedCommands.size());
    for (const auto& c : d.SupportedCommands) {
      commands.emplace_back(bj::object{
          {{"name", c.Name}, {"human_name", c.HumanName}, {"description", c.Description}}, sp});
    }
    o.emplace("supported_commands", std::move(commands));
  }
  o.emplace("updated_at", TimeText(d.LastUpdatedTimestamp));
  o.emplace("created_at", TimeText(d.CreatedTimestamp));
  o.emplace("last_state_at", TimeText(d.LastStateTimestamp));
  return o;
}

// The kind's members are added after the common ones. A kind without parameters adds nothing.
bj::object DeviceToJson(const Device& device, bj::storage_ptr sp) {
  bj::object o = ToJson(device.GetBaseDevice(), sp);
  device.ParamsToJson(o);
  device.DisplayToJson(o);
  return o;
}

bj::array ToJson(const DevicesList& devices, bj::storage_ptr sp) {
  return ListToJson(devices, sp);
}

std::string DeviceJsonText(const Device& device) {
  return ArenaJsonText([&](const bj::storage_ptr& sp) { return DeviceToJson(device, sp); });
}

std::string DevicesJsonText(const DevicesList& devices) {
  return ArenaJsonText([&](const bj::storage_ptr& sp) { return ListToJson(devices, sp); });
}

// The state is read as text, starting from the current state, and rebuilt as a State only after
// every member has been read.
Status FromJson(const bj::value& value, BaseDevice& out) {
  auto obj = jsonio::AsObject(value, "device");
  if (!obj) return Fail(obj.error());
  const bj::object& o = **obj;
  std::string state = out.LastState.str();
  jsonio::MemberReader read(o);
  read("id", out.ID)("description", out.Description)("connection_timeout", out.ConnectionTimeout)(
      "device_type", out.Type)("last_state", state)("state_description", out.StateDescription)(
      "alarm_active", out.AlarmActive)("main_parent_id", out.MainParentID)(
      "main_device_description", out.MainDeviceDescription)(
      "device_internal_addr", out.DeviceInternalAddr)("service_mode", out.ServiceMode)(
      "alarms_disabled", out.AlarmsDisabled)("parentID", out.ParentDeviceID)(
      "controllable", out.Controllable)("updated_at", out.LastUpdatedTimestamp)(
      "created_at", out.CreatedTimestamp)("last_state_at", out.LastStateTimestamp);
  // Reader failures are wrapped with the context "device".
  if (!read.Status()) return Wrap("device", read.Status().error());
  out.LastState = State(std::move(state));
  // An absent member leaves the list as it is and null clears it. An array is parsed into a
  // temporary and assigned only once every item has parsed, so a bad item leaves the list
  // unchanged.
  if (auto it = o.find("supported_commands"); it != o.end()) {
    if (it->value().is_null()) {
      out.SupportedCommands.clear();
    } else if (!it->value().is_array()) {
      return Fail("device: invalid value for \"supported_commands\": expected an array");
    } else {
      std::vector<SupportedCommand> commands;
      for (const auto& item : it->value().get_array()) {
        SupportedCommand c;
        if (auto s = FromJson(item, c); !s) return Wrap("device: supported_commands", s.error());
        commands.push_back(std::move(c));
      }
      out.SupportedCommands = std::move(commands);
    }
  }
  // "subdevices" is deliberately not read: sub-devices come from storage or the equipment.
  return Ok();
}

// All eight members are always written, including empty ones.
bj::object ToJson(const DeviceEventParameters& p) {
  return bj::object{
      {"device_type", p.DeviceType},      {"device_addr", p.DeviceAddr},
      {"q5_device_name", p.Q5DeviceName}, {"q5_circle_id", p.Q5CircleID},
      {"q5_device_id", p.Q5DeviceID},     {"q5_device_type", p.Q5DeviceType},
      {"q5_port_id", p.Q5PortID},         {"q5_port_device_name", p.Q5PortDeviceName}};
}

Status FromJson(const bj::value& value, DeviceEventParameters& out) {
  auto obj = jsonio::AsObject(value, "device parameters");
  if (!obj) return Fail(obj.error());
  jsonio::MemberReader read(**obj);
  read("device_type", out.DeviceType)("device_addr", out.DeviceAddr)(
      "q5_device_name", out.Q5DeviceName)("q5_circle_id", out.Q5CircleID)(
      "q5_device_id", out.Q5DeviceID)("q5_device_type", out.Q5DeviceType)(
      "q5_port_id", out.Q5PortID)("q5_port_device_name", out.Q5PortDeviceName);
  if (!read.Status()) return Wrap("device parameters", read.Status().error());
  return Ok();
}

bj::object ToJson(const SupportedCommand& c) {
  return bj::object{{"name", c.Name}, {"human_name", c.HumanName}, {"description", c.Description}};
}

// The reader's status is returned without context. The device reader wraps it with "device:
// supported_commands".
Status FromJson(const bj::value& value, SupportedCommand& out) {
  auto obj = jsonio::AsObject(value, "supported command");
  if (!obj) return Fail(obj.error());
  jsonio::MemberReader read(**obj);
  read("name", out.Name)("human_name", out.HumanName)("description", out.Description);
  return read.Status();
}

bj::object ToJson(const ActionRequest& r) {
  return bj::object{{"action", r.CommandName}};
}

// Only "action" is read. DeviceID is left to the caller.
Status FromJson(const bj::value& value, ActionRequest& out) {
  auto obj = jsonio::AsObject(value, "action request");
  if (!obj) return Fail(obj.error());
  return Read(**obj, "action", out.CommandName);
}

bj::object ToJson(const ActionResponse& r) {
  return bj::object{{"status", r.Status}};
}

// Only "status" is read.
Status FromJson(const bj::value& value, ActionResponse& out) {
  auto obj = jsonio::AsObject(value, "action response");
  if (!obj) return Fail(obj.error());
  return Read(**obj, "status", out.Status);
}

}  // namespace norvane::types
