/*
 * Models one device on a controller's circle, whose states and port children both come from the
 * controller's scheme, read through the connector. GetStateBySubdeviceControl finds the circle and
 * this device in the scheme and passes the entry to ParseDeviceBySchema, which fills in the port
 * states. BuildPorts creates the port children: either all ports, with a kind chosen per model, or
 * only port 0. FetchStatus and UpdateDeviceParams change the guarded parameter record in place,
 * and GetConnectorParams reads it anew on each call.
 */
#include "devices/q5/circle_device/circle_device.hpp"

#include <boost/json.hpp>
#include <typeinfo>

#include "devices/q5/port/model_ports.hpp"
#include "types/devices/errors.hpp"
#include "util/json.hpp"

namespace norvane::devices::q5circledevice {

namespace bj = boost::json;
namespace connector = q5::connector;
namespace port = q5deviceport;

std::string CircleDeviceDescription(const types::State& state) {
  return q5::DescriptionByState(state, "circle device");
}

Device::Device() {
  base_.Type = std::string(types::device_types::kQ5CircleDevice);
}

Device::Device(types::BaseDevice base, std::optional<DeviceParams> params)
    : base_(std::move(base)), params_(std::move(params)) {}

// Equal circle ID, device number and model name count as the same device, whatever the address or
// credentials. No type check is made here; Compare adds one. A peer whose parameters cannot be
// read counts as a record with every field empty.
bool Device::SameEquipment(const types::Device& other) const {
  auto theirs = q5::ParamsFromAny<DeviceParams>(other.Params()).value_or(DeviceParams{});
  DeviceParams mine = CircleDeviceParams();
  return mine.Q5DeviceID == theirs.Q5DeviceID && mine.Q5CircleID == theirs.Q5CircleID &&
         mine.DeviceType == theirs.DeviceType;
}

// A derived object never matches, since the dynamic type must be exactly Device.
bool Device::Compare(const types::Device& other) const {
  return typeid(other) == typeid(Device) && SameEquipment(other);
}

// Returns the concrete type, unlike Copy, for callers that need a Device rather than the interface
// pointer.
std::shared_ptr<Device> Device::CopyCommon() const {
  return std::make_shared<Device>(base_.Copy(), params_.Get());
}

types::DevicePtr Device::Copy() const {
  return CopyCommon();
}

// The model name from the scheme fills the device name, and the number is sent as text (device 12
// as "12").
types::DeviceEventParameters Device::DeviceEventConfiguration() const {
  DeviceParams p = CircleDeviceParams();
  types::DeviceEventParameters out;
  out.DeviceType = base_.Type;
  out.DeviceAddr = p.Addr;
  out.Q5DeviceName = p.DeviceType;
  out.Q5CircleID = p.Q5CircleID;
  out.Q5DeviceID = std::to_string(p.Q5DeviceID);
  out.Q5DeviceType = std::string(types::device_types::kQ5CircleDevice);
  return out;
}

// Asks at device level by circle ID and device number, with an empty port, and only stores the
// answer. The status is Ok whatever the connector says.
Status Device::FetchStatus() {
  DeviceParams p = CircleDeviceParams();
  bool exists = connector::DeviceExistsInSchema(GetConnectorParams(), connector::levels::kDevice,
                                                p.Q5CircleID, p.Q5DeviceID, "");
  params_.Update([&](DeviceParams& params) { params.ExistsInSchema = exists; });
  return Ok();
}

log::Fields Device::Fields() const {
  return q5::FieldsWithAddr(base_, CircleDeviceParams().Addr);
}

types::ControlFlow Device::GetDeviceControlFlow() const {
  return std::string(types::control_flows::kManualSubdeviceControl);
}

std::string Device::GetInternalAddrWithoutID() const {
  DeviceParams p = CircleDeviceParams();
  return connector::Q5DeviceAddrWithoutID(connector::levels::kDevice, p.Q5CircleID, p.Q5DeviceID,
                                          "");
}

connector::ConnectorParams Device::GetConnectorParams() const {
  DeviceParams p = CircleDeviceParams();
  return connector::ConnectorParams{.Username = p.Username,
                                    .Password = p.Password,
                                    .Addr = p.Addr,
                                    .ConnectionTimeout = base_.ConnectionTimeout,
                                    .ControllerInternalID = base_.MainParentID};
}

types::SelfCheck Device::GetStateBySelfControl() {
  return types::SelfCheck{std::nullopt, types::kErrNotImplemented};
}

// A state that spreads downward covers this device and every port below it with one message.
// Otherwise each port child is looked up by its number as a string (port 3 as "3") and gets the
// single message ParsePortBySchema returns.
Result<types::StateMap> Device::ParseDeviceBySchema(const q5::model::CircleDevice& device) {
  auto [code, state] = device.Check();
  types::StateMessage own{base_.ID, state, CircleDeviceDescription(state), code};
  if (state.RecursiveDown()) return types::FillStateMapForAllDevice(*this, own);

  types::StateMap out;
  out[base_.ID] = own;
  for (const auto& sub : base_.SubDevices) {
    const auto* port_device = dynamic_cast<const port::Q5DevicePort*>(sub.get());
    // A child that is not a port ends the parse with an error naming its kind, and the states
    // already gathered are dropped.
    if (port_device == nullptr) {
      return Fail("incorrect device port signature. Received type " +
                  (sub ? q5::DescribeKind(*sub) : std::string("null")));
    }
    auto params =
        q5::ParamsFromAny<port::DeviceParams>(port_device->Params()).value_or(port::DeviceParams{});
    auto found = device.Ports.find(std::to_string(params.PortID));
    // A missing port is marked unavailable on its own entry only; unlike a missing circle device,
    // nothing below it is filled in.
    if (found == device.Ports.end()) {
      out[port_device->DeviceID()] =
          types::StateMessage{port_device->DeviceID(), types::states::kDeviceUnavailable,
                              "device unavailable", "device_not_found"};
      continue;
    }
    out[port_device->DeviceID()] = port_device->ParsePortBySchema(found->second);
  }
  return out;
}

// The message starts as circle_not_found and is replaced as the lookup goes deeper. A disabled
// circle gives deactivated, an enabled circle without this device gives device_not_found, and only
// a found device is parsed. Any message that is not parsed is spread over this device and all its
// ports.
Result<types::StateMap> Device::GetStateBySubdeviceControl() {
  auto scheme = connector::GetControllerSchema(GetConnectorParams());
  if (!scheme) return Fail(scheme.error());
  DeviceParams p = CircleDeviceParams();
  types::StateMessage message{base_.ID, types::states::kDeviceUnavailable, "circle not found",
                              "circle_not_found"};
  if (auto circle = scheme->Circles.find(p.Q5CircleID); circle != scheme->Circles.end()) {
    if (!circle->second.Enabled) {
      message = {base_.ID, types::states::kDeactivated, "circle deactivated", "circle_deactivated"};
    } else if (auto device = circle->second.Devices.find(std::to_string(p.Q5DeviceID));
               device != circle->second.Devices.end()) {
      return ParseDeviceBySchema(device->second);
    } else {
      message = {base_.ID, types::states::kDeviceUnavailable, "device not found",
                 "device_not_found"};
    }
  }
  return types::FillStateMapForAllDevice(*this, message);
}

// Scans each circle whose ID field matches, then the device whose key parses to this device's
// number. Every device key is parsed before the number is compared, so one bad key anywhere in the
// circle fails the build. A matched circle without this device yields an empty list.
Result<types::DevicesList> Device::BuildPorts(const types::Device* main_device,
                                              PortSelection selection) const {
  DeviceParams p = CircleDeviceParams();
  auto scheme = connector::GetControllerSchema(GetConnectorParams());
  if (!scheme) return Fail(scheme.error());
  const int64_t main_id = main_device != nullptr ? main_device->DeviceID() : 0;

  bool circle_found = false;
  types::DevicesList out;
  for (const auto& [circle_key, circle] : scheme->Circles) {
    if (circle.ID != p.Q5CircleID) continue;
    circle_found = true;
    for (const auto& [device_key, device] : circle.Devices) {
      auto number = q5::model::ParseMapKey(device_key);
      if (!number) return Fail(number.error());
      if (*number != p.Q5DeviceID) continue;
      for (const auto& [port_key, scheme_port] : device.Ports) {
        auto port_id = q5::model::ParseMapKey(port_key);
        if (!port_id) return Fail(port_id.error());
        if (selection == PortSelection::kT11 && *port_id != 0) continue;

        // The port address uses the scheme's port key as given. Both model fields of the port take
        // the device's model name from the scheme.
        auto record = q5::NewChildRecord(scheme_port.Description, base_.ID, base_.ConnectionTimeout,
                                         main_device,
                                         connector::Q5DeviceAddr(connector::levels::kPort, main_id,
                                                                 circle.ID, *number, port_key));
        port::DeviceParams params{.PortID = *port_id,
                                  .Q5DeviceID = *number,
                                  .Q5CircleID = circle.ID,
                                  .Q5PortDeviceType = device.Type,
                                  .DeviceType = device.Type,
                                  .Addr = p.Addr,
                                  .Username = p.Username,
                                  .Password = p.Password};
        auto common = std::make_shared<port::Device>(std::move(record), std::move(params));
        // With kT11, a T11 model gets the T11 port wrapper and any other model the common port.
        // With kAll, NewPortForModel picks the kind from the model name in this device's
        // parameters.
        if (selection == PortSelection::kT11) {
          out.push_back(p.DeviceType == q5::models::kT11
                            ? types::DevicePtr(std::make_shared<port::Q5T11Port>(common))
                            : types::DevicePtr(common));
        } else {
          out.push_back(port::NewPortForModel(p.DeviceType, std::move(common)));
        }
      }
    }
  }
  if (!circle_found) return Fail(q5::kErrCircleNotFound);
  return out;
}

// Sub-device upload always takes every port of the device.
Result<types::DevicesList> Device::UploadSubDevices(const types::Device* main_device) {
  return BuildPorts(main_device, PortSelection::kAll);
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

// The first field that fails to read stops the parse and returns its status. The stored record and
// the connection timeout are then left as they were.
Status Device::SetParamsFromBytes(std::string_view json) {
  auto obj = q5::ParseParamsObject(json);
  if (!obj) return Fail(obj.error());
  DeviceParams p;
  Status st;
  if (!(st = jsonio::Read(*obj, "q5_device_id", p.Q5DeviceID)) ||
      !(st = jsonio::Read(*obj, "q5_circle_id", p.Q5CircleID)) ||
      !(st = jsonio::Read(*obj, "q5_device_type", p.DeviceType)) ||
      !(st = jsonio::Read(*obj, "addr", p.Addr)) ||
      !(st = jsonio::Read(*obj, "username", p.Username)) ||
      !(st = jsonio::Read(*obj, "password", p.Password)) ||
      !(st = jsonio::Read(*obj, "exists_in_schema", p.ExistsInSchema))) {
    return st;
  }
  params_.Set(std::move(p));
  q5::DefaultConnectionTimeout(base_);
  return Ok();
}

types::DeviceType Device::Type() const {
  return std::string(types::device_types::kQ5CircleDevice);
}

// An absent value is returned as is. Otherwise it updates this device's parameters and is passed
// on unchanged.
std::optional<types::InheritedParams> Device::UpdateDeviceParams(
    const std::optional<types::InheritedParams>& inherited) {
  if (!inherited) return inherited;
  q5::ApplyInheritedParamsTo(params_, *inherited, base_.ConnectionTimeout);
  return inherited;
}

// Returns false with nothing written when no record is set. The keys are those SetParamsFromBytes
// reads, password included as stored.
bool Device::ParamsToJson(bj::object& out) const {
  auto p = params_.Get();
  if (!p) return false;
  out["q5_device_id"] = p->Q5DeviceID;
  out["q5_circle_id"] = p->Q5CircleID;
  out["q5_device_type"] = p->DeviceType;
  out["addr"] = p->Addr;
  out["username"] = p->Username;
  out["password"] = p->Password;
  out["exists_in_schema"] = p->ExistsInSchema;
  return true;
}

}  // namespace norvane::devices::q5circledevice
