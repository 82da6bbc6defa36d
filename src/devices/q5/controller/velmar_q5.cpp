/*
 * Implements the Q5 controller device on top of the connector. It builds connector parameters from
 * its stored parameter record and asks the connector for the controller scheme. From that scheme
 * it derives either the states of the whole circle tree or a fresh list of circle devices. params_
 * is the shared state: FetchStatus writes two connector-reported flags into it, and
 * UploadSubDevices reads the device-finding flag right after calling FetchStatus. Circles get the
 * controller's address and credentials and are evaluated from the same scheme read the
 * controller's own state comes from.
 */
#include "devices/q5/controller/velmar_q5.hpp"

#include <boost/json.hpp>
#include <typeinfo>

#include "devices/q5/circle/circle.hpp"
#include "types/devices/errors.hpp"
#include "util/json.hpp"

namespace norvane::devices::q5 {

namespace bj = boost::json;

std::string ControllerDescription(const types::State& state) {
  return DescriptionByState(state, "controller", "disabled");
}

// Only the type is preset; params_ stays empty, so ControllerParams() yields a record with every
// field at its default until SetParams or SetParamsFromBytes runs.
VelmarQ5::VelmarQ5() {
  base_.Type = std::string(types::device_types::kQ5);
}

VelmarQ5::VelmarQ5(types::BaseDevice base, std::optional<VelmarQ5Params> params)
    : base_(std::move(base)), params_(std::move(params)) {}

bool VelmarQ5::Compare(const types::Device& other) const {
  // Exact dynamic type match, so an object of a class derived from VelmarQ5 never compares equal.
  if (typeid(other) != typeid(VelmarQ5)) return false;
  auto theirs = ParamsFromAny<VelmarQ5Params>(other.Params()).value_or(VelmarQ5Params{});
  // Identity is the address alone; credentials and the two status flags are ignored.
  return ControllerParams().RawAddr == theirs.RawAddr;
}

types::DevicePtr VelmarQ5::Copy() const {
  return std::make_shared<VelmarQ5>(base_.Copy(), params_.Get());
}

types::DeviceEventParameters VelmarQ5::DeviceEventConfiguration() const {
  types::DeviceEventParameters out;
  out.DeviceType = base_.Type;
  out.DeviceAddr = ControllerParams().RawAddr;
  out.Q5DeviceType = std::string(types::device_types::kQ5);
  return out;
}

Status VelmarQ5::FetchStatus() {
  connector::ConnectorParams conn = GetConnectorParams();
  // The connector is queried before params_.Update so the callback below only assigns.
  bool exists = connector::DeviceExistsInSchema(conn, connector::levels::kController, "", 0, "");
  auto flags = connector::GetControllerParams(conn);
  params_.Update([&](VelmarQ5Params& p) {
    p.ExistsInSchema = exists;
    // When the connector returns no controller flags, DeviceFinding keeps its previous value while
    // ExistsInSchema is still overwritten.
    if (flags) p.DeviceFinding = flags->SearchMode;
  });
  // Always Ok, which is why UploadSubDevices can discard the result.
  return Ok();
}

log::Fields VelmarQ5::Fields() const {
  return FieldsWithAddr(base_, ControllerParams().RawAddr);
}

types::ControlFlow VelmarQ5::GetDeviceControlFlow() const {
  return std::string(types::control_flows::kManualSubdeviceControl);
}

connector::ConnectorParams VelmarQ5::GetConnectorParams() const {
  VelmarQ5Params p = ControllerParams();
  // Credentials and address come from the parameter record, timeout and internal ID from the
  // common record.
  return connector::ConnectorParams{.Username = p.Username,
                                    .Password = p.Password,
                                    .Addr = p.RawAddr,
                                    .ConnectionTimeout = base_.ConnectionTimeout,
                                    .ControllerInternalID = base_.ID};
}

types::SelfCheck VelmarQ5::GetStateBySelfControl() {
  return types::SelfCheck{std::nullopt, types::kErrNotImplemented};
}

Result<types::StateMap> VelmarQ5::GetStateBySubdeviceControl() {
  auto scheme = connector::GetControllerSchema(GetConnectorParams());
  if (!scheme) return Wrap("unable to get controller schema", scheme.error());

  // The scheme's roll-up over all circles becomes the controller's own code and state.
  auto [code, state] = scheme->Check();
  types::StateMessage own{base_.ID, state, ControllerDescription(state), code};
  types::StateMap out;
  out[base_.ID] = own;
  // Of the states that spread, the scheme check can only yield "deactivated". The circles take
  // the controller's message as it is, naming the controller.
  if (state == types::states::kError || state == types::states::kDeactivated ||
      state == types::states::kServiceMode || state == types::states::kAlarmsDisabled) {
    // Null entries in the sub-device list are skipped; for any other state the loop below
    // evaluates each circle separately.
    for (const auto& sub : base_.SubDevices) {
      if (sub) out[sub->DeviceID()] = own;
    }
    return out;
  }

  for (const auto& sub : base_.SubDevices) {
    // Every sub-device must be a circle; the first one that is not aborts the whole poll and
    // discards the states already gathered.
    auto* circle = dynamic_cast<q5circle::Device*>(sub.get());
    if (circle == nullptr) return Fail(kErrIncorrectSubdevicesSignature);
    // Circles are matched to the scheme by their stored Q5CircleID, not by device ID.
    auto found = scheme->Circles.find(circle->CircleParams().Q5CircleID);
    if (found == scheme->Circles.end()) {
      // A circle absent from the scheme does not fail the poll: it and everything under it are
      // marked device_unavailable.
      types::AppendDevicesCheckMap(
          out,
          types::FillStateMapForAllDevice(
              *circle, types::StateMessage{circle->DeviceID(), types::states::kDeviceUnavailable,
                                           "device_unavailable", "device_not_found"}));
      continue;
    }
    // The circle builds the state map of its own branch from its scheme entry; any error there
    // fails the whole poll.
    auto branch = circle->ParseCircleBySchema(found->second);
    if (!branch) return Fail(branch.error());
    types::AppendDevicesCheckMap(out, *branch);
  }
  return out;
}

Result<types::DevicesList> VelmarQ5::UploadSubDevices(const types::Device* main_device) {
  auto scheme = connector::GetControllerSchema(GetConnectorParams());
  if (!scheme) {
    // Only an unauthorized answer is turned into an authentication failure; every other connector
    // error is passed on unchanged.
    if (scheme.error().Is(connector::kErrUnauthorized)) {
      return Fail(connector::kErrAuthenticationFailed);
    }
    return Fail(scheme.error());
  }
  (void)FetchStatus();
  // While the controller searches for devices, no circles are built at all.
  if (ControllerParams().DeviceFinding) return Fail(kErrQ5DeviceFindingDevices);

  VelmarQ5Params p = ControllerParams();
  types::DevicesList out;
  for (const auto& [key, circle] : scheme->Circles) {
    // Each circle record takes the circle's description as its name, this controller as parent,
    // its connection timeout, and a circle-level address built from the controller ID and the
    // circle ID.
    auto record = NewChildRecord(
        circle.Description, base_.ID, base_.ConnectionTimeout, main_device,
        connector::Q5DeviceAddr(connector::levels::kCircle, base_.ID, circle.ID, 0, ""));
    // Circles carry the controller's address and credentials so they can reach the controller on
    // their own.
    out.push_back(std::make_shared<q5circle::Device>(
        std::move(record), q5circle::DeviceParams{.Q5CircleID = circle.ID,
                                                  .Addr = p.RawAddr,
                                                  .Username = p.Username,
                                                  .Password = p.Password}));
  }
  return out;
}

void VelmarQ5::HideConfidentialData() {
  // Only the password is blanked; address and flags are kept.
  params_.BlankPassword();
}

std::any VelmarQ5::Params() const {
  return params_.AsAny();
}

bool VelmarQ5::SetParams(const std::any& params) {
  return params_.SetFromAny(params);
}

Status VelmarQ5::SetParamsFromBytes(std::string_view json) {
  auto obj = ParseParamsObject(json);
  if (!obj) return Fail(obj.error());
  VelmarQ5Params p;
  Status st;
  // Fields are read in this order and the first failing read's status is returned; params_ is then
  // left unchanged.
  if (!(st = jsonio::Read(*obj, "addr", p.RawAddr)) ||
      !(st = jsonio::Read(*obj, "username", p.Username)) ||
      !(st = jsonio::Read(*obj, "password", p.Password)) ||
      !(st = jsonio::Read(*obj, "exists_in_schema", p.ExistsInSchema)) ||
      !(st = jsonio::Read(*obj, "device_finding", p.DeviceFinding))) {
    return st;
  }
  // The record is replaced whole, never merged with the previous one.
  params_.Set(std::move(p));
  DefaultConnectionTimeout(base_);
  return Ok();
}

types::DeviceType VelmarQ5::Type() const {
  return std::string(types::device_types::kQ5);
}

std::optional<types::InheritedParams> VelmarQ5::UpdateDeviceParams(
    const std::optional<types::InheritedParams>&) {
  // The argument is ignored: as the root, the controller hands its own address and credentials
  // down.
  VelmarQ5Params p = ControllerParams();
  return MakeInheritedParams(SharedSettings{p.RawAddr, p.Username, p.Password},
                             base_.ConnectionTimeout);
}

bool VelmarQ5::ParamsToJson(bj::object& out) const {
  auto p = params_.Get();
  // Without a parameter record nothing is written and false is returned.
  if (!p) return false;
  out["addr"] = p->RawAddr;
  out["username"] = p->Username;
  // Written as stored, so after HideConfidentialData the output holds the blanked password.
  out["password"] = p->Password;
  out["exists_in_schema"] = p->ExistsInSchema;
  out["device_finding"] = p->DeviceFinding;
  return true;
}

}  // namespace norvane::devices::q5
