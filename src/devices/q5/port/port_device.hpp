#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "devices/q5/connector/connector.hpp"
#include "devices/q5/controller/kind_support.hpp"
#include "devices/q5/model/scheme.hpp"
#include "types/devices/device.hpp"

namespace norvane::devices::q5deviceport {

/// The parameter record of every port kind, stored as device_params.
struct DeviceParams {
  int64_t PortID = 0;
  int64_t Q5DeviceID = 0;
  std::string Q5CircleID;
  /// The model string of the port's device as the scheme reported it ("q5_port_device_name").
  std::string Q5PortDeviceType;
  /// The same model string ("q5_device_type").
  std::string DeviceType;
  std::string Addr;
  std::string Username;
  std::string Password;
  /// Status text shown for the port; the model kinds refresh it.
  std::string Q5Status;
  bool ExistsInSchema = false;
  friend bool operator==(const DeviceParams&, const DeviceParams&) = default;
};

/// What every port kind answers; the circle device evaluates its ports through it.
class Q5DevicePort : public types::Device {
 public:
  /// The port's message from a scheme already read, by the port rule. Never fails.
  virtual types::StateMessage ParsePortBySchema(const q5::model::Port& port) const = 0;
};

/// The description of a port message in `state`.
std::string PortDescription(const types::State& state);

/// The common port kind ("q5_device_port"), a leaf of a controller tree.
class Device : public Q5DevicePort {
 public:
  /// A fresh common record with the type preset and no parameter record.
  Device();
  Device(types::BaseDevice base, std::optional<DeviceParams> params);

  bool Compare(const types::Device& other) const override;
  types::DevicePtr Copy() const override;
  types::DeviceEventParameters DeviceEventConfiguration() const override;
  int64_t DeviceID() const override { return base_.ID; }
  Status FetchStatus() override { return Ok(); }
  log::Fields Fields() const override;
  bool GetAlarmActive() const override { return base_.GetAlarmActive(); }
  types::BaseDevice& GetBaseDevice() override { return base_; }
  const types::BaseDevice& GetBaseDevice() const override { return base_; }
  types::ControlFlow GetDeviceControlFlow() const override;
  std::string GetInternalAddrWithoutID() const override;
  types::State GetLastState() const override { return base_.GetLastState(); }
  /// Reads the scheme and finds the port by circle, device number and port id. The device's
  /// own flags are not consulted. Errors: only a failed scheme read (no message then).
  types::SelfCheck GetStateBySelfControl() override;
  Result<types::StateMap> GetStateBySubdeviceControl() override;
  types::DevicesList GetSubDevices() const override { return {}; }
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
  void SetSubDevices(types::DevicesList) override {}
  bool SupportSubDevices() const override { return false; }
  types::DeviceType Type() const override;
  std::optional<types::InheritedParams> UpdateDeviceParams(
      const std::optional<types::InheritedParams>& inherited) override;
  Result<types::DevicesList> UploadSubDevices(const types::Device* main_device) override;
  bool ParamsToJson(boost::json::object& out) const override;

  types::StateMessage ParsePortBySchema(const q5::model::Port& port) const override;

  /// The parameter record, or one with every field empty.
  DeviceParams PortParams() const { return params_.GetOrEmpty(); }
  q5::GuardedParams<DeviceParams>& GuardedPortParams() { return params_; }
  q5::connector::ConnectorParams GetConnectorParams() const;
  /// Same circle, device number, port id and model string; the kinds are not compared.
  bool SameEquipment(const types::Device& other) const;
  /// The common kind's copy: a separate common record and parameter record.
  std::shared_ptr<Device> CopyCommon() const;

 private:
  types::BaseDevice base_;
  q5::GuardedParams<DeviceParams> params_;
};

}  // namespace norvane::devices::q5deviceport
