#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "types/devices/state.hpp"
#include "util/error.hpp"
#include "util/time.hpp"

namespace norvane::devices::q5::model {

/// A time as the controller writes it. The zero value is the controller's "not set" instant
/// 0001-01-01T00:00:00Z, which lies outside the range of a nanosecond clock; hence whole seconds
/// since the Unix epoch plus nanoseconds.
struct Time {
  static constexpr int64_t kZeroSeconds = -62135596800;  // 0001-01-01T00:00:00Z

  int64_t Seconds = kZeroSeconds;
  int32_t Nanos = 0;

  bool IsZero() const { return Seconds == kZeroSeconds && Nanos == 0; }
  /// The same instant on the system clock, clamped to the clock's range.
  TimePoint ToTimePoint() const;
  friend bool operator==(const Time&, const Time&) = default;
  friend auto operator<=>(const Time&, const Time&) = default;
};

/// Parses an RFC 3339 date and time of any year from 1 to 9999.
Result<Time> ParseTime(std::string_view text);

/// The pair every check yields: a reason code and a state.
struct CheckResult {
  std::string Code;
  types::State State;
  friend bool operator==(const CheckResult&, const CheckResult&) = default;
};

namespace codes {
inline constexpr std::string_view kNormalState = "normal_state";
inline constexpr std::string_view kDeviceAlarm = "device_alarm";
inline constexpr std::string_view kDeviceDeactivated = "device_deactivated";
inline constexpr std::string_view kDeviceFault = "device_fault";
inline constexpr std::string_view kDeviceCableBreak = "device_cable_break";
inline constexpr std::string_view kDeviceShortCircuit = "device_short_circuit";
inline constexpr std::string_view kDeviceNotFound = "device_not_found";
inline constexpr std::string_view kDeviceBlockOpened = "device_block_opened";
}  // namespace codes

struct DeviceConfigurationPortParams {
  int64_t ChannelConfiguration = 0;
  friend bool operator==(const DeviceConfigurationPortParams&,
                         const DeviceConfigurationPortParams&) = default;
};

/// A device's "options".
struct DeviceConfigurationResponse {
  std::string APIVersion;
  std::string CircleID;
  int64_t DeviceID = 0;
  std::string DeviceType;
  /// The element at position n belongs to the port with id n; elements may be null.
  std::vector<std::optional<DeviceConfigurationPortParams>> Ports;
  Time Timestamp;
  std::string Message;
  std::string ErrorType;
  friend bool operator==(const DeviceConfigurationResponse&,
                         const DeviceConfigurationResponse&) = default;
};

struct Port {
  bool Active = false;
  bool Alarm = false;
  bool CableBreak = false;
  bool ShortCircuit = false;
  bool Fault = false;
  bool Off = false;
  bool RCActive = false;
  int64_t ID = 0;
  std::string Description;
  std::string Signals;

  /// The port rule: alarm, off, fault, cable break, short circuit, else normal.
  CheckResult Check() const;
  friend bool operator==(const Port&, const Port&) = default;
};

struct CircleDevice {
  std::string Type;
  std::string Description;
  Time MissingAt;
  /// Port id in decimal to port; null members are left out.
  std::map<std::string, Port> Ports;
  bool Active = false;
  bool BlockOpening = false;
  bool Enabled = false;
  std::optional<DeviceConfigurationResponse> Options;

  bool IsMissing() const { return !MissingAt.IsZero(); }
  /// Disabled, then missing, then open housing, then the first port neither normal nor
  /// deactivated, else normal.
  CheckResult Check() const;
  friend bool operator==(const CircleDevice&, const CircleDevice&) = default;
};

struct Circle {
  /// Device number in decimal to device; null members are left out.
  std::map<std::string, CircleDevice> Devices;
  std::string ID;
  std::string Type;
  std::string Description;
  std::string Tag;
  bool Active = false;
  bool Broken = false;
  bool Enabled = false;
  Time MissingAt;
  std::string Status;

  bool IsMissing() const { return !MissingAt.IsZero(); }
  /// Disabled, then missing, then the first device neither normal nor deactivated; normal when
  /// at least one device is normal, else deactivated.
  CheckResult Check() const;
  friend bool operator==(const Circle&, const Circle&) = default;
};

struct Scheme {
  /// Circle id to circle; null members are left out.
  std::map<std::string, Circle> Circles;

  /// The first circle neither normal nor deactivated; normal when at least one circle is
  /// normal, else deactivated.
  CheckResult Check() const;
  friend bool operator==(const Scheme&, const Scheme&) = default;
};

/// Reads a scheme answer. Keys are matched exactly, unknown keys ignored, null values leave the
/// field at its zero value; a value of the wrong type is an error.
Result<Scheme> ParseScheme(std::string_view json);
Result<Port> ParsePort(std::string_view json);

/// Reads a device or port map key of a scheme: a signed 64-bit integer written in decimal as
/// the number is written ("5", "-5"; not "+5", "05" or "-0"), since the polls look devices and
/// ports up by that text. Every reader of those keys uses this one, so a key names the same
/// device everywhere. The error reads like `parsing "x": invalid syntax`.
Result<int64_t> ParseMapKey(std::string_view key);

}  // namespace norvane::devices::q5::model
