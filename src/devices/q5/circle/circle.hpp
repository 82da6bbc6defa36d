#pragma once

#include <memory>
#include <optional>
#include <string>

#include "devices/q5/connector/connector.hpp"
#include "devices/q5/controller/kind_support.hpp"
#include "devices/q5/model/scheme.hpp"
#include "types/devices/device.hpp"

namespace norvane::devices::q5circle {

/// The parameter record of a circle, stored as device_params.
struct DeviceParams {
  std::string Q5CircleID;
  std::string Addr;
  std::string Username;
  std::string Password;
  bool ExistsInSchema = false;
  friend bool operator==(const DeviceParams&, const DeviceParams&) = default;
};

/// The description of a circle message in `state`.
std::string CircleDescription(const types::State& state);

/// One circle (wired loop) of a controller ("q5_circle").
class Device : public types::Device {
 public:
  /// A fresh common record with the type preset and no parameter record.
  Device();
  Device(types::BaseDevice base, std::optional<DeviceParams> params);

  bool Compare(const types::Device& other) const override;
  types::DevicePtr Copy() const override;
  types::DeviceEventParameters DeviceEventConfiguration() const override;
  int64_t DeviceID() const override { return base_.ID; }
  /// "exists_in_schema" from the connector's last scheme read; never fails, sends nothing.
  Status FetchStatus() override;
  log::Fields Fields() const override;
  bool GetAlarmActive() const override { return base_.GetAlarmActive(); }
  types::BaseDevice& GetBaseDevice() override { return base_; }
  const types::BaseDevice& GetBaseDevice() const override { return base_; }
  types::ControlFlow GetDeviceControlFlow() const override;
  std::string GetInternalAddrWithoutID() const override;
  types::State GetLastState() const override { return base_.GetLastState(); }
  types::SelfCheck GetStateBySelfControl() override;
  /// The states of this circle's branch when it is polled as a top-level device. Errors: a
  /// failed scheme read, or those of ParseCircleBySchema.
  Result<types::StateMap> GetStateBySubdeviceControl() override;
  types::DevicesList GetSubDevices() const override { return base_.SubDevices; }
  void HideConfidentialData() override;
  bool IsAlarmsDisabled() const override { return base_.IsAlarmsDisabled(); }
  bool IsInServiceMode() const override { return base_.IsInServiceMode(); }
  bool IsSubDevice() const override { return base_.IsSubDevice(); }
  /// A DeviceParams value, or empty when none was set.
  std::any Params() const override;
  void SetBaseDevice(types::BaseDevice record) override { base_ = std::move(record); }
  void SetLastState(types::State state) override { base_.SetLastState(std::move(state)); }
  /// Accepts a DeviceParams value or a non-null std::shared_ptr to one.
  bool SetParams(const std::any& params) override;
  Status SetParamsFromBytes(std::string_view json) override;
  void SetSubDevices(types::DevicesList list) override { base_.SubDevices = std::move(list); }
  bool SupportSubDevices() const override { return true; }
  types::DeviceType Type() const override;
  std::optional<types::InheritedParams> UpdateDeviceParams(
      const std::optional<types::InheritedParams>& inherited) override;
  /// One circle device per device of this circle in the scheme, of the kind its model names.
  /// Errors: a failed scheme read, a device key that is not a number, kErrCircleNotFound.
  Result<types::DevicesList> UploadSubDevices(const types::Device* main_device) override;
  bool ParamsToJson(boost::json::object& out) const override;

  /// The states of this circle's branch from a scheme already read. Errors: a sub-device that
  /// is not a circle device, or a circle device's own error.
  Result<types::StateMap> ParseCircleBySchema(const q5::model::Circle& circle);

  /// The parameter record, or one with every field empty.
  DeviceParams CircleParams() const { return params_.GetOrEmpty(); }
  q5::connector::ConnectorParams GetConnectorParams() const;

 private:
  types::BaseDevice base_;
  q5::GuardedParams<DeviceParams> params_;
};

}  // namespace norvane::devices::q5circle
