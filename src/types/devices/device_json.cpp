#include "types/devices/device_json.hpp"

#include <boost/json.hpp>

#include "util/json.hpp"

namespace norvane::types {
namespace bj = boost::json;
using jsonio::Read;

bj::object ToJson(const BaseDevice& d) {
  bj::object o;
  o["id"] = d.ID;
  o["description"] = d.Description;
  o["connection_timeout"] = jsonio::DurationValue(d.ConnectionTimeout);
  o["device_type"] = d.Type;
  if (!d.SubDevices.empty()) o["subdevices"] = ToJson(d.SubDevices);
  o["last_state"] = d.LastState.str();
  o["state_description"] = d.StateDescription;
  o["alarm_active"] = d.AlarmActive;
  o["main_parent_id"] = d.MainParentID;
  o["main_device_description"] = d.MainDeviceDescription;
  o["device_internal_addr"] = d.DeviceInternalAddr;
  o["service_mode"] = d.ServiceMode;
  o["alarms_disabled"] = d.AlarmsDisabled;
  if (d.ParentDeviceID != 0) o["parentID"] = d.ParentDeviceID;
  o["controllable"] = d.Controllable;
  if (!d.SupportedCommands.empty()) {
    bj::array commands;
    for (const auto& c : d.SupportedCommands) commands.emplace_back(ToJson(c));
    o["supported_commands"] = std::move(commands);
  }
  o["updated_at"] = jsonio::TimeValue(d.LastUpdatedTimestamp);
  o["created_at"] = jsonio::TimeValue(d.CreatedTimestamp);
  o["last_state_at"] = jsonio::TimeValue(d.LastStateTimestamp);
  return o;
}

bj::object DeviceToJson(const Device& device) {
  bj::object o = ToJson(device.GetBaseDevice());
  device.ParamsToJson(o);
  device.DisplayToJson(o);
  return o;
}

bj::array ToJson(const DevicesList& devices) {
  bj::array out;
  out.reserve(devices.size());
  for (const auto& d : devices) {
    if (d) {
      out.emplace_back(DeviceToJson(*d));
    } else {
      out.emplace_back(nullptr);
    }
  }
  return out;
}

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
  if (!read.Status()) return Wrap("device", read.Status().error());
  out.LastState = State(std::move(state));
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

Status FromJson(const bj::value& value, ActionRequest& out) {
  auto obj = jsonio::AsObject(value, "action request");
  if (!obj) return Fail(obj.error());
  return Read(**obj, "action", out.CommandName);
}

bj::object ToJson(const ActionResponse& r) {
  return bj::object{{"status", r.Status}};
}

Status FromJson(const bj::value& value, ActionResponse& out) {
  auto obj = jsonio::AsObject(value, "action response");
  if (!obj) return Fail(obj.error());
  return Read(**obj, "status", out.Status);
}

}  // namespace norvane::types
