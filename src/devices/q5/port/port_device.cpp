/*
 * Implements the common port kind, built from a base record and a guarded parameter record. From
 * these it derives identity, event fields, connection settings, a scheme-based state and the JSON
 * form. Model kinds wrap it and reuse SameEquipment, CopyCommon, PortParams and
 * GetConnectorParams. State comes from one scheme read walked circle, device, port. Parameters
 * arrive as JSON through SetParamsFromBytes or as std::any through SetParams.
 */
#include "devices/q5/port/port_device.hpp"

#include <boost/json.hpp>
#include <typeinfo>

#include "types/devices/errors.hpp"
#include "util/json.hpp"

namespace norvane::devices::q5deviceport {

namespace bj = boost::json;
namespace connector = q5::connector;

std::string PortDescription(const types::State& state) {
  return q5::DescriptionByState(state, "port");
}

Device::Device() {
  // Only the type is preset; params_ stays unset, so PortParams yields an all-empty record until
  // parameters arrive.
  base_.Type = std::string(types::device_types::kQ5DevicePort);
}

Device::Device(types::BaseDevice base, std::optional<DeviceParams> params)
    : base_(std::move(base)), params_(std::move(params)) {}

bool Device::SameEquipment(const types::Device& other) const {
  // A device whose parameters are missing or not DeviceParams compares as an empty record; two
  // ports that both lack parameters therefore count as the same equipment.
  auto theirs = q5::ParamsFromAny<DeviceParams>(other.Params()).value_or(DeviceParams{});
  DeviceParams mine = PortParams();
  return mine.Q5DeviceID == theirs.Q5DeviceID && mine.PortID == theirs.PortID &&
         mine.Q5CircleID == theirs.Q5CircleID && mine.DeviceType == theirs.DeviceType;
}

bool Device::Compare(const types::Device& other) const {
  return typeid(other) == typeid(Device) && SameEquipment(other);
}

std::shared_ptr<Device> Device::CopyCommon() const {
  // base_.Copy and params_.Get give the copy its own records, so updating one port does not reach
  // the other.
  return std::make_shared<Device>(base_.Copy(), params_.Get());
}

types::DevicePtr Device::Copy() const {
  return CopyCommon();
}

// DeviceType follows base_.Type, while Q5DeviceType is always the common port type word, even
// under a model kind.
types::DeviceEventParameters Device::DeviceEventConfiguration() const {
  DeviceParams p = PortParams();
  types::DeviceEventParameters out;
  out.DeviceType = base_.Type;
  out.DeviceAddr = p.Addr;
  out.Q5DeviceName = p.DeviceType;
  out.Q5CircleID = p.Q5CircleID;
  out.Q5DeviceID = std::to_string(p.Q5DeviceID);
  out.Q5DeviceType = std::string(types::device_types::kQ5DevicePort);
  out.Q5PortID = std::to_string(p.PortID);
  out.Q5PortDeviceName = p.Q5PortDeviceType;
  return out;
}

log::Fields Device::Fields() const {
  return q5::FieldsWithAddr(base_, PortParams().Addr);
}

types::ControlFlow Device::GetDeviceControlFlow() const {
  return std::string(types::control_flows::kSelfSubdeviceControl);
}

std::string Device::GetInternalAddrWithoutID() const {
  DeviceParams p = PortParams();
  return connector::Q5DeviceAddrWithoutID(connector::levels::kPort, p.Q5CircleID, p.Q5DeviceID,
                                          std::to_string(p.PortID));
}

// Credentials and address come from the parameter record; timeout and controller id come from the
// base record.
connector::ConnectorParams Device::GetConnectorParams() const {
  DeviceParams p = PortParams();
  return connector::ConnectorParams{.Username = p.Username,
                                    .Password = p.Password,
                                    .Addr = p.Addr,
                                    .ConnectionTimeout = base_.ConnectionTimeout,
                                    .ControllerInternalID = base_.MainParentID};
}

types::StateMessage Device::ParsePortBySchema(const q5::model::Port& port) const {
  // Code and state come from the port's own check; only the description is derived here.
  auto [code, state] = port.Check();
  return types::StateMessage{base_.ID, state, PortDescription(state), code};
}

types::SelfCheck Device::GetStateBySelfControl() {
  auto scheme = connector::GetControllerSchema(GetConnectorParams());
  // A failed scheme read yields no message, only the error.
  if (!scheme) return types::SelfCheck{std::nullopt, scheme.error()};
  DeviceParams p = PortParams();
  auto message = [&](types::State state, std::string description, std::string code) {
    return types::SelfCheck{
        types::StateMessage{base_.ID, std::move(state), std::move(description), std::move(code)},
        std::nullopt};
  };
  // Checked in order: a missing circle, then a disabled circle, then the device, then the port;
  // the first miss decides the message.
  auto circle = scheme->Circles.find(p.Q5CircleID);
  if (circle == scheme->Circles.end()) {
    return message(types::states::kDeviceUnavailable, "circle not found", "circle_not_found");
  }
  if (!circle->second.Enabled) {
    return message(types::states::kDeactivated, "circle deactivated", "circle_deactivated");
  }
  // Device and port keys are decimal text, e.g. Q5DeviceID 7 is looked up as "7".
  auto device = circle->second.Devices.find(std::to_string(p.Q5DeviceID));
  if (device == circle->second.Devices.end()) {
    return message(types::states::kDeviceUnavailable, "device not found", "device_not_found");
  }
  auto port = device->second.Ports.find(std::to_string(p.PortID));
  if (port == device->second.Ports.end()) {
    return message(types::states::kDeviceUnavailable, "port not found", "port_not_found");
  }
  return types::SelfCheck{ParsePortBySchema(port->second), std::nullopt};
}

Result<types::StateMap> Device::GetStateBySubdeviceControl() {
  return Fail(types::kErrNotImplemented);
}

void Device::HideConfidentialData() {
  params_.BlankPassword();
}

std::any Device::Params() const {
  return params_.AsAny();
}

bool Device::SetParams(const std::any& params) {
  return params_.SetFromAny(params);
}

Status Device::SetParamsFromBytes(std::string_view json) {
  auto obj = q5::ParseParamsObject(json);
  if (!obj) return Fail(obj.error());
  DeviceParams p;
  Status st;
  // The reads stop at the first failing one and its status is returned; params_ is untouched until
  // every read has succeeded.
  if (!(st = jsonio::Read(*obj, "port_id", p.PortID)) ||
      !(st = jsonio::Read(*obj, "q5_device_id", p.Q5DeviceID)) ||
      !(st = jsonio::Read(*obj, "q5_circle_id", p.Q5CircleID)) ||
      !(st = jsonio::Read(*obj, "q5_port_device_name", p.Q5PortDeviceType)) ||
      !(st = jsonio::Read(*obj, "q5_device_type", p.DeviceType)) ||
      !(st = jsonio::Read(*obj, "addr", p.Addr)) ||
      !(st = jsonio::Read(*obj, "username", p.Username)) ||
      !(st = jsonio::Read(*obj, "password", p.Password)) ||
      !(st = jsonio::Read(*obj, "q5_status", p.Q5Status)) ||
      !(st = jsonio::Read(*obj, "exists_in_schema", p.ExistsInSchema))) {
    return st;
  }
  params_.Set(std::move(p));
  // The default timeout is applied only after the new record is stored.
  q5::DefaultConnectionTimeout(base_);
  return Ok();
}

types::DeviceType Device::Type() const {
  return std::string(types::device_types::kQ5DevicePort);
}

std::optional<types::InheritedParams> Device::UpdateDeviceParams(
    const std::optional<types::InheritedParams>& inherited) {
  // An absent value passes through unchanged; otherwise it is applied here and handed on as is.
  if (!inherited) return inherited;
  q5::ApplyInheritedParamsTo(params_, *inherited, base_.ConnectionTimeout);
  return inherited;
}

Result<types::DevicesList> Device::UploadSubDevices(const types::Device*) {
  return Fail(types::kErrNotImplemented);
}

bool Device::ParamsToJson(bj::object& out) const {
  auto p = params_.Get();
  // Returns false without writing anything when no record is set.
  if (!p) return false;
  out["port_id"] = p->PortID;
  out["q5_device_id"] = p->Q5DeviceID;
  out["q5_circle_id"] = p->Q5CircleID;
  out["q5_port_device_name"] = p->Q5PortDeviceType;
  out["q5_device_type"] = p->DeviceType;
  out["addr"] = p->Addr;
  out["username"] = p->Username;
  // Written as stored; it is blank only after HideConfidentialData.
  out["password"] = p->Password;
  out["q5_status"] = p->Q5Status;
  out["exists_in_schema"] = p->ExistsInSchema;
  return true;
}

}  // namespace norvane::devices::q5deviceport
