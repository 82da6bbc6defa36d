#pragma once

#include <any>
#include <array>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "devices/q5/connector/connector.hpp"
#include "types/devices/device.hpp"
#include "util/error.hpp"

namespace boost::json {
class object;
}

/// Pieces shared by the device kinds of a Q5 controller tree.
namespace norvane::devices::q5 {

/// A command name outside a controllable kind's table; nothing is logged or sent.
inline const Error kErrUnknownDeviceCommand{"unknown device command"};

/// No circle of the scheme has the circle id that a device was built for.
inline const Error kErrCircleNotFound{"circle_not_found"};

/// Model strings of circle devices as the scheme reports them.
namespace models {
inline constexpr std::string_view kGX = connector::kModelGX;
inline constexpr std::string_view kP15 = "Velmar-P15";
inline constexpr std::string_view kP25 = "Velmar-P25";
inline constexpr std::string_view kP35 = "Velmar-P35";
inline constexpr std::string_view kP45 = "Velmar-P45";
inline constexpr std::string_view kT11 = "Velmar-T11";
inline constexpr std::string_view kT12 = "Velmar-T12";
inline constexpr std::string_view kN24 = "Velmar-N24";
}  // namespace models

/// The connection timeout a Q5 kind takes when its parameters are read and it has none.
inline constexpr Duration kDefaultConnectionTimeout = std::chrono::seconds(5);

/// Takes a record of type T from SetParams' argument: the value itself or a non-null
/// std::shared_ptr to one.
template <class T>
std::optional<T> ParamsFromAny(const std::any& value) {
  if (const T* v = std::any_cast<T>(&value)) return *v;
  if (const auto* p = std::any_cast<std::shared_ptr<T>>(&value); p && *p) return **p;
  if (const auto* p = std::any_cast<std::shared_ptr<const T>>(&value); p && *p) return **p;
  return std::nullopt;
}

/// A parameter record that the poll, the API and the actions processor read and change from
/// different threads. Absent until one is set.
template <class T>
class GuardedParams {
 public:
  GuardedParams() = default;
  explicit GuardedParams(std::optional<T> value) : value_(std::move(value)) {}

  std::optional<T> Get() const {
    std::lock_guard lock(mu_);
    return value_;
  }
  /// The record, or one with every field empty when there is none.
  T GetOrEmpty() const {
    std::lock_guard lock(mu_);
    return value_ ? *value_ : T{};
  }
  bool Has() const {
    std::lock_guard lock(mu_);
    return value_.has_value();
  }
  void Set(T value) {
    std::lock_guard lock(mu_);
    value_ = std::move(value);
  }
  /// Changes the record in place, creating an empty one first when there is none.
  template <class F>
  void Update(F&& change) {
    std::lock_guard lock(mu_);
    if (!value_) value_.emplace();
    change(*value_);
  }
  /// Changes the record only when there is one.
  template <class F>
  void UpdateIfPresent(F&& change) {
    std::lock_guard lock(mu_);
    if (value_) change(*value_);
  }

  /// What a kind's Params() hands out: a copy of the record, or nothing.
  std::any AsAny() const {
    auto v = Get();
    if (!v) return {};
    return *v;
  }
  /// What a kind's SetParams() does: takes only a record of this type.
  bool SetFromAny(const std::any& value) {
    auto v = ParamsFromAny<T>(value);
    if (!v) return false;
    Set(std::move(*v));
    return true;
  }
  /// What a kind's HideConfidentialData() does with a record that holds a Password.
  void BlankPassword() {
    UpdateIfPresent([](T& p) { p.Password.clear(); });
  }

 private:
  mutable std::mutex mu_;
  std::optional<T> value_;
};

/// The connection settings that a tree's devices share.
struct SharedSettings {
  std::string Addr;
  std::string Username;
  std::string Password;
};

/// What a parent hands down: "addr", "username", "password" and "connection_timeout".
types::InheritedParams MakeInheritedParams(const SharedSettings& settings, Duration timeout);
/// Copies the handed-down settings; a key that is absent or holds another type changes nothing.
void ApplyInheritedParams(const types::InheritedParams& inherited, SharedSettings& settings,
                          Duration& timeout);

/// Applies handed-down settings to a parameter record with Addr, Username and Password, creating
/// the record when there is none.
template <class T>
void ApplyInheritedParamsTo(GuardedParams<T>& params, const types::InheritedParams& inherited,
                            Duration& timeout) {
  params.Update([&](T& p) {
    SharedSettings settings{p.Addr, p.Username, p.Password};
    ApplyInheritedParams(inherited, settings, timeout);
    p.Addr = std::move(settings.Addr);
    p.Username = std::move(settings.Username);
    p.Password = std::move(settings.Password);
  });
}

/// Parses a parameter document into an object; null reads as an empty object.
Result<boost::json::object> ParseParamsObject(std::string_view json);

/// A zero connection timeout of `base` becomes kDefaultConnectionTimeout.
void DefaultConnectionTimeout(types::BaseDevice& base);

/// The record of a device that a Q5 kind builds below itself: new (id 0), type left empty.
types::BaseDevice NewChildRecord(std::string description, int64_t parent_id, Duration timeout,
                                 const types::Device* main_device, std::string internal_addr);

/// Log fields of a Q5 device: the common record's and "addr" without user information. Never
/// the password.
log::Fields FieldsWithAddr(const types::BaseDevice& base, const std::string& addr);

/// One command of a controllable kind: what ListCommands shows and the controller command it is
/// sent as.
struct KindCommand {
  types::SupportedCommand Command;
  std::string_view ControllerCommand;
};

/// The relay commands of the GX port, in the order ListCommands gives them.
inline const std::array<KindCommand, 3> kRelayCommands{{
    {{"channel_turn_on", "Включить реле", "Посылает команду на включение канала"},
     connector::commands::kRelayOn},
    {{"channel_switch", "Переключить реле", "Посылает команду на переключение канала"},
     connector::commands::kRelayInvert},
    {{"channel_turn_off", "Выключить реле", "Посылает команду на выключение канала"},
     connector::commands::kRelayOff},
}};

/// The remote-control command of the T11, T12 and N24 devices and ports.
inline const std::array<KindCommand, 1> kRemoteControlCommands{{
    {{"remote_control", "Дистанционный контроль", "Посылает команду на ДК"},
     connector::commands::kRemoteControl},
}};

std::vector<types::SupportedCommand> ListOf(std::span<const KindCommand> table);

/// Where a command goes on the controller.
struct CommandTarget {
  connector::ConnectorParams Connector;
  std::string CircleID;
  int64_t DeviceNumber = 0;
  int64_t Index = 0;
  std::string_view Model;
};

/// Sends the controller command of `name` from `table`. kErrUnknownDeviceCommand (nothing logged
/// or sent) for a name outside it; a connector failure wrapped with "unable to make command on
/// Q5". Logs "processing command" with `fields` at warning level before sending.
Status SendKindCommand(std::span<const KindCommand> table, std::string_view name,
                       const log::Fields& fields, const CommandTarget& target);

/// The description of a state message of a Q5 kind: "<noun> alarm", "<noun> state normal", ...,
/// with `disabled` after the noun for "alarms_disabled"; "block opened" and "device unavailable"
/// are the same for every kind.
std::string DescriptionByState(const types::State& state, std::string_view noun,
                               std::string_view disabled = "alarms disabled");

/// A short name of a device for error texts: its type word.
std::string DescribeKind(const types::Device& device);

}  // namespace norvane::devices::q5
