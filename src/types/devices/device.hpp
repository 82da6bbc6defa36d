#pragma once

#include <any>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "log/logger.hpp"
#include "types/devices/state.hpp"
#include "util/error.hpp"
#include "util/time.hpp"

namespace boost::json {
class object;
}

namespace norvane::types {

using DeviceType = std::string;
using ControlFlow = std::string;

namespace device_types {
inline constexpr std::string_view kIcmp = "icmp";
inline constexpr std::string_view kQ5 = "q5";
inline constexpr std::string_view kQ5Circle = "q5_circle";
inline constexpr std::string_view kQ5CircleDevice = "q5_circle_device";
inline constexpr std::string_view kQ5CircleDeviceGx = "q5_circle_device_gx";
inline constexpr std::string_view kQ5CircleDeviceP15 = "q5_circle_device_p15";
inline constexpr std::string_view kQ5CircleDeviceP25 = "q5_circle_device_p25";
inline constexpr std::string_view kQ5CircleDeviceP35 = "q5_circle_device_p35";
inline constexpr std::string_view kQ5CircleDeviceP45 = "q5_circle_device_p45";
inline constexpr std::string_view kQ5CircleDeviceT11 = "q5_circle_device_t11";
inline constexpr std::string_view kQ5CircleDeviceT12 = "q5_circle_device_t12";
inline constexpr std::string_view kQ5CircleDeviceN24 = "q5_circle_device_n24";
inline constexpr std::string_view kQ5DevicePort = "q5_device_port";
inline constexpr std::string_view kQ5GxPort = "q5_gx_port";
inline constexpr std::string_view kQ5P15Port = "q5_p15_port";
inline constexpr std::string_view kQ5T11Port = "q5_t11_port";
inline constexpr std::string_view kQ5T12Port = "q5_t12_port";
inline constexpr std::string_view kQ5N24Port = "q5_n24_port";
}  // namespace device_types

namespace control_flows {
inline constexpr std::string_view kSelfSubdeviceControl = "self_subdevice_control";
inline constexpr std::string_view kManualSubdeviceControl = "manual_subdevice_control";
}  // namespace control_flows

/// The result of one state check of one device.
struct StateMessage {
  int64_t DeviceID = 0;
  types::State State;
  std::string Description;
  std::string Code;
  friend bool operator==(const StateMessage&, const StateMessage&) = default;
};

/// Device id to the state message of that device.
using StateMap = std::map<int64_t, StateMessage>;

class Device;
using DevicePtr = std::shared_ptr<Device>;
using DevicesList = std::vector<DevicePtr>;

struct SupportedCommand {
  std::string Name;
  std::string HumanName;
  std::string Description;
  friend bool operator==(const SupportedCommand&, const SupportedCommand&) = default;
};

/// The common record every device carries.
struct BaseDevice {
  int64_t ID = 0;
  std::string Description;
  Duration ConnectionTimeout{0};
  DeviceType Type;
  DevicesList SubDevices;
  State LastState{""};
  std::string StateDescription;
  bool AlarmActive = false;
  int64_t MainParentID = 0;
  std::string MainDeviceDescription;
  std::string DeviceInternalAddr;
  bool ServiceMode = false;
  bool AlarmsDisabled = false;
  int64_t ParentDeviceID = 0;
  bool Controllable = false;
  std::vector<SupportedCommand> SupportedCommands;
  TimePoint LastUpdatedTimestamp{};
  TimePoint CreatedTimestamp{};
  TimePoint LastStateTimestamp{};

  const State& GetLastState() const { return LastState; }
  void SetLastState(State s) { LastState = std::move(s); }
  bool IsInServiceMode() const { return ServiceMode; }
  bool IsAlarmsDisabled() const { return AlarmsDisabled; }
  bool GetAlarmActive() const { return AlarmActive; }
  bool IsSubDevice() const { return ParentDeviceID > 0; }
  /// Field-by-field copy; the sub-device list holds the same devices.
  BaseDevice Copy() const { return *this; }
  std::string GetInternalAddrWithoutID() const { return "unimplemented"; }
  log::Fields Fields() const;
};

/// What an event records about its device; fields a kind lacks stay empty.
struct DeviceEventParameters {
  std::string DeviceType;
  std::string DeviceAddr;
  std::string Q5DeviceName;
  std::string Q5CircleID;
  std::string Q5DeviceID;
  std::string Q5DeviceType;
  std::string Q5PortID;
  std::string Q5PortDeviceName;
  friend bool operator==(const DeviceEventParameters&, const DeviceEventParameters&) = default;
};

/// Connection settings a parent hands down its tree: "addr", "username", "password" as text,
/// "connection_timeout" as a duration.
using InheritedParams = std::map<std::string, std::variant<std::string, Duration>>;

/// The result of GetStateBySelfControl: a kind may return a message, an error, or both.
struct SelfCheck {
  std::optional<StateMessage> message;
  std::optional<Error> error;
};

/// Every device kind implements this.
class Device {
 public:
  virtual ~Device() = default;

  virtual bool Compare(const Device& other) const = 0;
  /// A copy whose common record is a separate copy.
  virtual DevicePtr Copy() const = 0;
  virtual DeviceEventParameters DeviceEventConfiguration() const = 0;
  virtual int64_t DeviceID() const = 0;
  virtual Status FetchStatus() = 0;
  virtual log::Fields Fields() const = 0;
  virtual bool GetAlarmActive() const = 0;
  virtual BaseDevice& GetBaseDevice() = 0;
  virtual const BaseDevice& GetBaseDevice() const = 0;
  virtual ControlFlow GetDeviceControlFlow() const = 0;
  virtual std::string GetInternalAddrWithoutID() const = 0;
  virtual State GetLastState() const = 0;
  virtual SelfCheck GetStateBySelfControl() = 0;
  using SelfCheckDone = std::function<void(SelfCheck)>;
  /// GetStateBySelfControl without holding the caller where the kind can: `done` gets the result
  /// once, from another task or before this returns, and must return quickly. The device may be
  /// destroyed once this returns. The default checks in place.
  virtual void StartSelfCheck(SelfCheckDone done) { done(GetStateBySelfControl()); }
  /// Whether StartSelfCheck returns before the check is done, so that a poll of this device
  /// needs no task of its own while it waits.
  virtual bool ChecksWithoutBlocking() const { return false; }
  virtual Result<StateMap> GetStateBySubdeviceControl() = 0;
  virtual DevicesList GetSubDevices() const = 0;
  virtual void HideConfidentialData() = 0;
  virtual bool IsAlarmsDisabled() const = 0;
  virtual bool IsInServiceMode() const = 0;
  virtual bool IsSubDevice() const = 0;
  /// The kind's parameter record; empty for kinds without one.
  virtual std::any Params() const = 0;
  virtual void SetBaseDevice(BaseDevice record) = 0;
  virtual void SetLastState(State state) = 0;
  /// Takes a parameter record of the kind's own type; false (and no change) for any other.
  virtual bool SetParams(const std::any& params) = 0;
  virtual Status SetParamsFromBytes(std::string_view json) = 0;
  virtual void SetSubDevices(DevicesList list) = 0;
  virtual bool SupportSubDevices() const = 0;
  virtual DeviceType Type() const = 0;
  virtual std::optional<InheritedParams> UpdateDeviceParams(
      const std::optional<InheritedParams>& inherited) = 0;
  virtual Result<DevicesList> UploadSubDevices(const Device* main_device) = 0;

  /// Writes the kind's parameters as JSON members into `out`; false (nothing written) for kinds
  /// without parameters. This is what storage keeps in device_params and what API documents
  /// carry beside the common keys.
  virtual bool ParamsToJson(boost::json::object& out) const = 0;
  /// Writes members that device documents show beside the parameters but that are never
  /// stored (a GX port's channel use); most kinds have none.
  virtual void DisplayToJson(boost::json::object& /*out*/) const {}
};

/// Devices that accept actions.
class ActionDevice {
 public:
  virtual ~ActionDevice() = default;
  virtual std::vector<SupportedCommand> ListCommands() const = 0;
  virtual Status MakeAction(std::string_view name) = 0;
};

/// Sorts `list` stably by priority and returns the winner; an empty list gives "unknown" with
/// code "unknown_state".
StateMessage SelectDeviceStateByStateMessage(std::vector<StateMessage>& list);
/// As above but the result names `device_id`; an empty list gives "unknown", "state_unknown".
StateMessage SelectDeviceStateMessageFromSlice(int64_t device_id, std::vector<StateMessage> list);
/// The device's id maps to `message`, every device below it to a copy naming its own id.
StateMap FillStateMapForAllDevice(const Device& device, const StateMessage& message);
void AppendDevicesCheckMap(StateMap& target, const StateMap& source);
/// A copy of the device and of every device below it: nothing of the result is shared with
/// `device`, so each side may change its own tree.
DevicePtr CopyTree(const Device& device);

}  // namespace norvane::types
