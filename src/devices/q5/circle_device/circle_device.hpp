#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "devices/q5/connector/connector.hpp"
#include "devices/q5/controller/kind_support.hpp"
#include "devices/q5/model/scheme.hpp"
#include "types/devices/device.hpp"

namespace norvane::devices::q5circledevice {

/// The parameter record of every circle-device kind, stored as device_params.
struct DeviceParams {
  /// The device number within its circle.
  int64_t Q5DeviceID = 0;
  std::string Q5CircleID;
  /// The model string the scheme reported ("q5_device_type"), such as "Velmar-GX".
  std::string DeviceType;
  std::string Addr;
  std::string Username;
  std::string Password;
  bool ExistsInSchema = false;
  friend bool operator==(const DeviceParams&, const DeviceParams&) = default;
};

/// What every circle-device kind answers; the circle evaluates its devices through it.
class Q5CircleDevice : public types::Device {
 public:
  /// The states of this device and its ports from a scheme already read. Errors: a sub-device
  /// that is not a port ("incorrect device port signature. Received type ...").
  virtual Result<types::StateMap> ParseDeviceBySchema(const q5::model::CircleDevice& device) = 0;
};

/// The description of a circle-device message in `state`.
std::string CircleDeviceDescription(const types::State& state);

/// Which ports of its scheme record a circle device builds.
enum class PortSelection {
  kAll,
  /// Only the port keyed 0, as a T11 port for a "Velmar-T11" device, else a common port.
  kT11,
};

/// The common circle-device kind ("q5_circle_device").
class Device : public Q5CircleDevice {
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
  /// The states of this device's branch when it is polled as a top-level device. Errors: a
  /// failed scheme read, or those of ParseDeviceBySchema.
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
  /// One port per port of this device in the scheme. Errors: a failed scheme read, a device or
  /// port key that is not a number, kErrCircleNotFound.
  Result<types::DevicesList> UploadSubDevices(const types::Device* main_device) override;
  bool ParamsToJson(boost::json::object& out) const override;

  Result<types::StateMap> ParseDeviceBySchema(const q5::model::CircleDevice& device) override;

  /// Builds the ports that `selection` picks, as UploadSubDevices describes.
  Result<types::DevicesList> BuildPorts(const types::Device* main_device,
                                        PortSelection selection) const;
  /// The parameter record, or one with every field empty.
  DeviceParams CircleDeviceParams() const { return params_.GetOrEmpty(); }
  q5::connector::ConnectorParams GetConnectorParams() const;
  /// Same device number, circle and model string; the kinds are not compared.
  bool SameEquipment(const types::Device& other) const;
  /// The common kind's copy: a separate common record and parameter record.
  std::shared_ptr<Device> CopyCommon() const;

 private:
  types::BaseDevice base_;
  q5::GuardedParams<DeviceParams> params_;
};

}  // namespace norvane::devices::q5circledevice
