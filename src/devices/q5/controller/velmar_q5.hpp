#pragma once

#include <memory>
#include <optional>
#include <string>

#include "devices/q5/connector/connector.hpp"
#include "devices/q5/controller/kind_support.hpp"
#include "types/devices/device.hpp"

namespace norvane::devices::q5 {

/// Building circles was refused: the controller is searching for devices.
inline const Error kErrQ5DeviceFindingDevices{"q5 device finding devices"};
/// The controller's sub-device list holds something other than circles.
inline const Error kErrIncorrectSubdevicesSignature{"incorrect subdevices signature"};

/// The controller's parameter record, stored as device_params.
struct VelmarQ5Params {
  /// Base URL of the controller's interface ("addr").
  std::string RawAddr;
  std::string Username;
  std::string Password;
  /// Set by FetchStatus: the connector has read a scheme.
  bool ExistsInSchema = false;
  /// Set by FetchStatus: the controller reported that it is searching for devices.
  bool DeviceFinding = false;
  friend bool operator==(const VelmarQ5Params&, const VelmarQ5Params&) = default;
};

/// The description of a controller message in `state`.
std::string ControllerDescription(const types::State& state);

/// A Q5 controller ("q5"), the root of a tree of circles, circle devices and ports. One scheme
/// read per poll serves the states of the whole tree.
class VelmarQ5 : public types::Device {
 public:
  /// A fresh common record with the type preset and no parameter record.
  VelmarQ5();
  VelmarQ5(types::BaseDevice base, std::optional<VelmarQ5Params> params);

  bool Compare(const types::Device& other) const override;
  types::DevicePtr Copy() const override;
  types::DeviceEventParameters DeviceEventConfiguration() const override;
  int64_t DeviceID() const override { return base_.ID; }
  /// Refreshes "exists_in_schema" and "device_finding" from the connector's memory; never
  /// fails, sends no request.
  Status FetchStatus() override;
  log::Fields Fields() const override;
  bool GetAlarmActive() const override { return base_.GetAlarmActive(); }
  types::BaseDevice& GetBaseDevice() override { return base_; }
  const types::BaseDevice& GetBaseDevice() const override { return base_; }
  types::ControlFlow GetDeviceControlFlow() const override;
  std::string GetInternalAddrWithoutID() const override { return ""; }
  types::State GetLastState() const override { return base_.GetLastState(); }
  types::SelfCheck GetStateBySelfControl() override;
  /// The states of the whole tree from one scheme read. Errors: "unable to get controller
  /// schema: ...", kErrIncorrectSubdevicesSignature, or a circle's error.
  Result<types::StateMap> GetStateBySubdeviceControl() override;
  types::DevicesList GetSubDevices() const override { return base_.SubDevices; }
  void HideConfidentialData() override;
  bool IsAlarmsDisabled() const override { return base_.IsAlarmsDisabled(); }
  bool IsInServiceMode() const override { return base_.IsInServiceMode(); }
  bool IsSubDevice() const override { return base_.IsSubDevice(); }
  /// A VelmarQ5Params value, or empty when none was set.
  std::any Params() const override;
  void SetBaseDevice(types::BaseDevice record) override { base_ = std::move(record); }
  void SetLastState(types::State state) override { base_.SetLastState(std::move(state)); }
  /// Accepts a VelmarQ5Params value or a non-null std::shared_ptr to one.
  bool SetParams(const std::any& params) override;
  Status SetParamsFromBytes(std::string_view json) override;
  void SetSubDevices(types::DevicesList list) override { base_.SubDevices = std::move(list); }
  bool SupportSubDevices() const override { return true; }
  types::DeviceType Type() const override;
  /// The settings the devices below share, whatever the argument.
  std::optional<types::InheritedParams> UpdateDeviceParams(
      const std::optional<types::InheritedParams>& inherited) override;
  /// One circle per circle of the scheme. Errors: connector::kErrAuthenticationFailed when the
  /// controller refused the log-in, kErrQ5DeviceFindingDevices, or the connector's error.
  Result<types::DevicesList> UploadSubDevices(const types::Device* main_device) override;
  bool ParamsToJson(boost::json::object& out) const override;

  /// The parameter record, or one with every field empty.
  VelmarQ5Params ControllerParams() const { return params_.GetOrEmpty(); }
  q5::connector::ConnectorParams GetConnectorParams() const;

 private:
  types::BaseDevice base_;
  GuardedParams<VelmarQ5Params> params_;
};

}  // namespace norvane::devices::q5
