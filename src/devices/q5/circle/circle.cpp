/*
 * Models one wired circle of a controller as a device whose states come from the controller's
 * scheme, read through the connector. UploadSubDevices builds one circle device per device in the
 * scheme. GetStateBySubdeviceControl reads the scheme and passes the matching circle to
 * ParseCircleBySchema, which has each circle device parse its own part. FetchStatus,
 * UpdateDeviceParams and HideConfidentialData change the guarded parameter record in place.
 * GetConnectorParams rebuilds connection settings from that record on each call, so a change
 * applies to the next scheme read.
 */
#include "devices/q5/circle/circle.hpp"

#include <boost/json.hpp>
#include <typeinfo>

#include "devices/q5/circle_device/model_devices.hpp"
#include "types/devices/errors.hpp"
#include "util/json.hpp"

namespace norvane::devices::q5circle {

namespace bj = boost::json;
namespace connector = q5::connector;
namespace cd = q5circledevice;

std::string CircleDescription(const types::State& state) {
  return q5::DescriptionByState(state, "circle");
}

Device::Device() {
  base_.Type = std::string(types::device_types::kQ5Circle);
}

Device::Device(types::BaseDevice base, std::optional<DeviceParams> params)
    : base_(std::move(base)), params_(std::move(params)) {}

// Only an object of exactly this dynamic type matches, never a derived one. After that only the
// circle ID decides, so address and credentials may differ. A peer whose parameters cannot be read
// is compared as a record with every field empty.
bool Device::Compare(const types::Device& other) const {
  if (typeid(other) != typeid(Device)) return false;
  auto theirs = q5::ParamsFromAny<DeviceParams>(other.Params()).value_or(DeviceParams{});
  return CircleParams().Q5CircleID == theirs.Q5CircleID;
}

types::DevicePtr Device::Copy() const {
  return std::make_shared<Device>(base_.Copy(), params_.Get());
}

// A circle has no model name of its own, so its ID fills both the device name and the circle ID of
// the event.
types::DeviceEventParameters Device::DeviceEventConfiguration() const {
  DeviceParams p = CircleParams();
  types::DeviceEventParameters out;
  out.DeviceType = base_.Type;
  out.DeviceAddr = p.Addr;
  out.Q5DeviceName = p.Q5CircleID;
  out.Q5CircleID = p.Q5CircleID;
  out.Q5DeviceType = std::string(types::device_types::kQ5Circle);
  return out;
}

// Asks at circle level, with device number 0 and an empty port, and only stores the answer. The
// result is Ok even when the circle is absent.
Status Device::FetchStatus() {
  DeviceParams p = CircleParams();
  bool exists = connector::DeviceExistsInSchema(GetConnectorParams(), connector::levels::kCircle,
                                                p.Q5CircleID, 0, "");
  params_.Update([&](DeviceParams& params) { params.ExistsInSchema = exists; });
  return Ok();
}

log::Fields Device::Fields() const {
  return q5::FieldsWithAddr(base_, CircleParams().Addr);
}

types::ControlFlow Device::GetDeviceControlFlow() const {
  return std::string(types::control_flows::kManualSubdeviceControl);
}

std::string Device::GetInternalAddrWithoutID() const {
  return connector::Q5DeviceAddrWithoutID(connector::levels::kCircle, CircleParams().Q5CircleID, 0,
                                          "");
}

// Built anew from the current record on each call, so credentials changed by SetParams or
// UpdateDeviceParams reach the next connector call. The controller is named by MainParentID.
connector::ConnectorParams Device::GetConnectorParams() const {
  DeviceParams p = CircleParams();
  return connector::ConnectorParams{.Username = p.Username,
                                    .Password = p.Password,
                                    .Addr = p.Addr,
                                    .ConnectionTimeout = base_.ConnectionTimeout,
                                    .ControllerInternalID = base_.MainParentID};
}

// With the manual sub-device control flow, states come from GetStateBySubdeviceControl, so this
// path gives no state and kErrNotImplemented.
types::SelfCheck Device::GetStateBySelfControl() {
  return types::SelfCheck{std::nullopt, types::kErrNotImplemented};
}

// When the circle's own state spreads, one message covers the circle and every device below it.
// Otherwise each circle device is found in the scheme by its number as a string key (device 7
// looks up "7") and parses its own branch, which is merged into the map.
Result<types::StateMap> Device::ParseCircleBySchema(const q5::model::Circle& circle) {
  auto [code, state] = circle.Check();
  types::StateMessage own{base_.ID, state, CircleDescription(state), code};
  // Of the states that spread, the circle check can only yield "deactivated".
  if (state == types::states::kError || state == types::states::kDeactivated ||
      state == types::states::kServiceMode || state == types::states::kAlarmsDisabled) {
    return types::FillStateMapForAllDevice(*this, own);
  }

  types::StateMap out;
  out[base_.ID] = own;
  for (const auto& sub : base_.SubDevices) {
    // Any other child kind ends the whole parse with an error naming its kind. A failed child
    // branch does the same, and the states already gathered are dropped.
    auto* circle_device = dynamic_cast<cd::Q5CircleDevice*>(sub.get());
    if (circle_device == nullptr) {
      return Fail("incorrect circle device signature. Received type " +
                  (sub ? q5::DescribeKind(*sub) : std::string("null")));
    }
    auto params =
        q5::ParamsFromAny<cd::DeviceParams>(circle_device->Params()).value_or(cd::DeviceParams{});
    auto found = circle.Devices.find(std::to_string(params.Q5DeviceID));
    // A device missing from the scheme is marked unavailable together with its whole branch, and
    // the loop goes on with the next child.
    if (found == circle.Devices.end()) {
      types::AppendDevicesCheckMap(
          out, types::FillStateMapForAllDevice(
                   *circle_device,
                   types::StateMessage{circle_device->DeviceID(), types::states::kDeviceUnavailable,
                                       "device_unavailable", "device_not_found"}));
      continue;
    }
    auto branch = circle_device->ParseDeviceBySchema(found->second);
    if (!branch) return Fail(branch.error());
    types::AppendDevicesCheckMap(out, *branch);
  }
  return out;
}

Result<types::StateMap> Device::GetStateBySubdeviceControl() {
  auto scheme = connector::GetControllerSchema(GetConnectorParams());
  if (!scheme) return Fail(scheme.error());
  // Only a circle present under its ID key and enabled is parsed. A missing one is marked
  // unavailable and a disabled one deactivated, each spread over the whole branch.
  auto circle = scheme->Circles.find(CircleParams().Q5CircleID);
  if (circle != scheme->Circles.end() && circle->second.Enabled) {
    return ParseCircleBySchema(circle->second);
  }
  types::StateMessage message =
      circle == scheme->Circles.end()
          ? types::StateMessage{base_.ID, types::states::kDeviceUnavailable, "circle not found",
                                "device_unavailable"}
          : types::StateMessage{base_.ID, types::states::kDeactivated, "circle deactivated",
                                "circle_deactivated"};
  return types::FillStateMapForAllDevice(*this, message);
}

// Without a main device the addresses are built with main ID 0. Every scheme circle whose ID field
// equals this circle's ID adds its devices, so a circle with no devices gives an empty list, not
// an error. One device key that is not a number fails the whole upload.
Result<types::DevicesList> Device::UploadSubDevices(const types::Device* main_device) {
  DeviceParams p = CircleParams();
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
      auto record = q5::NewChildRecord(
          device.Description, base_.ID, base_.ConnectionTimeout, main_device,
          connector::Q5DeviceAddr(connector::levels::kDevice, main_id, circle.ID, *number, ""));
      // Each child copies this circle's address and credentials, so it reaches the same
      // controller.
      cd::DeviceParams params{.Q5DeviceID = *number,
                              .Q5CircleID = circle.ID,
                              .DeviceType = device.Type,
                              .Addr = p.Addr,
                              .Username = p.Username,
                              .Password = p.Password};
      out.push_back(cd::NewCircleDeviceForModel(
          device.Type, std::make_shared<cd::Device>(std::move(record), std::move(params))));
    }
  }
  if (!circle_found) return Fail(q5::kErrCircleNotFound);
  return out;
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
  // Reads stop at the first field that fails and return its status. The stored record and the
  // connection timeout are then left unchanged.
  if (!(st = jsonio::Read(*obj, "q5_circle_id", p.Q5CircleID)) ||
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
  return std::string(types::device_types::kQ5Circle);
}

std::optional<types::InheritedParams> Device::UpdateDeviceParams(
    const std::optional<types::InheritedParams>& inherited) {
  // An absent value passes through untouched. Otherwise it is applied to this circle's parameters
  // and handed on unchanged to the devices below.
  if (!inherited) return inherited;
  q5::ApplyInheritedParamsTo(params_, *inherited, base_.ConnectionTimeout);
  return inherited;
}

// Returns false with nothing written when no record is set. The keys match those
// SetParamsFromBytes reads, and the password is written as stored.
bool Device::ParamsToJson(bj::object& out) const {
  auto p = params_.Get();
  if (!p) return false;
  out["q5_circle_id"] = p->Q5CircleID;
  out["addr"] = p->Addr;
  out["username"] = p->Username;
  out["password"] = p->Password;
  out["exists_in_schema"] = p->ExistsInSchema;
  return true;
}

}  // namespace norvane::devices::q5circle
