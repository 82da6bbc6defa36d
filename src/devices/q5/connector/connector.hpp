#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <variant>

#include "devices/q5/model/scheme.hpp"
#include "util/error.hpp"
#include "util/time.hpp"

namespace norvane::devices::q5::connector {

/// The controller refused the log-in (status 401).
inline const Error kErrUnauthorized{"unauthorized"};
/// What the controller device reports when the controller refused the log-in.
inline const Error kErrAuthenticationFailed{"authentication failed"};
/// A controller command outside the command table; nothing was sent.
inline const Error kErrUnsupportedCommand{"unsupported command"};

/// Connection settings that name one controller; every connector call takes them.
struct ConnectorParams {
  std::string Username;
  std::string Password;
  /// Base URL: protocol, host and port, with an optional path prefix.
  std::string Addr;
  /// Limit of a log-in or scheme request; zero is bounded by kDefaultConnectionTimeout.
  Duration ConnectionTimeout{0};
  /// This server's id of the controller device, the root of the tree.
  int64_t ControllerInternalID = 0;
  friend bool operator==(const ConnectorParams&, const ConnectorParams&) = default;
};

/// Bound of log-in and scheme requests when the device gave no connection timeout.
inline constexpr Duration kDefaultConnectionTimeout = std::chrono::seconds(5);
/// Limit of a command request, whatever the connection timeout.
inline constexpr Duration kCommandTimeout = std::chrono::seconds(10);
/// Largest answer body read from a controller; a longer one is an error.
inline constexpr size_t kMaxBodySize = 16 * 1024 * 1024;

/// Address levels of a controller tree.
namespace levels {
inline constexpr std::string_view kController = "controller";
inline constexpr std::string_view kCircle = "circle";
inline constexpr std::string_view kDevice = "device";
inline constexpr std::string_view kPort = "port";
}  // namespace levels

/// Controller commands that MakeAction understands.
namespace commands {
inline constexpr std::string_view kRelayOn = "RelayOn";
inline constexpr std::string_view kRelayOff = "RelayOff";
inline constexpr std::string_view kRelayInvert = "RelayInvert";
inline constexpr std::string_view kRemoteControl = "RemoteControl";
}  // namespace commands

/// The only model whose commands may be answered with status 500 and still count as accepted.
inline constexpr std::string_view kModelGX = "Velmar-GX";

/// "controller"; the circle id; "circle:device"; "circle:device:port"; "type_mismatch" for any
/// other level.
std::string Q5DeviceAddrWithoutID(std::string_view level, std::string_view circle_id,
                                  int64_t device_number, std::string_view port_id);
/// "<controller id>:" followed by Q5DeviceAddrWithoutID.
std::string Q5DeviceAddr(std::string_view level, int64_t controller_id, std::string_view circle_id,
                         int64_t device_number, std::string_view port_id);

/// Controller flags from the last scheme read.
struct ControllerParams {
  /// At least one circle reported "devices finding" in its status.
  bool SearchMode = false;
  friend bool operator==(const ControllerParams&, const ControllerParams&) = default;
};

/// A port of the last scheme read with its entry of the device options, if any.
struct PortInfo {
  model::Port Port;
  /// Absent when the device had no options, no entry for this port, or a null entry.
  std::optional<model::DeviceConfigurationPortParams> Params;
  friend bool operator==(const PortInfo&, const PortInfo&) = default;
};

using DeviceInfo = std::variant<ControllerParams, PortInfo>;

/// Log-in answer of the controller.
struct AuthResponse {
  std::string Token;
  model::Time Expires;
};

/// The client of one controller, shared by every device of its tree. Thread-safe.
class Q5Connector {
 public:
  /// A counter that moves whenever what the connector answers about its controller may have
  /// changed; shared by every connector the registry ever keeps for one controller.
  using Version = std::shared_ptr<std::atomic<uint64_t>>;

  explicit Q5Connector(ConnectorParams params,
                       Version version = std::make_shared<std::atomic<uint64_t>>(0));
  Q5Connector(const Q5Connector&) = delete;
  Q5Connector& operator=(const Q5Connector&) = delete;

  const ConnectorParams& Params() const { return params_; }

  /// Logs in unless a cached token is still valid. Errors: kErrUnauthorized on 401, the
  /// transport's error, or the status texts of the controller interface.
  Status Login();
  /// Reads the scheme (repeating once after a 401) and rebuilds the lookup maps from it.
  Result<model::Scheme> GetControllerSchema();
  /// Sends one controller command; kErrUnsupportedCommand for a command outside the table.
  Status MakeAction(std::string_view circle_id, int64_t device_number, int64_t index,
                    std::string_view command, std::string_view model);

  bool DeviceExistsInSchema(std::string_view level, std::string_view circle_id,
                            int64_t device_number, std::string_view port_id) const;
  std::optional<PortInfo> GetPortOptions(std::string_view circle_id, int64_t device_number,
                                         std::string_view port_id) const;
  std::optional<ControllerParams> GetControllerParams() const;

  /// Moves after the lookup maps took a scheme that differs from the last one, and when a
  /// scheme read succeeds after failing or fails after succeeding.
  uint64_t SchemeVersion() const { return version_->load(std::memory_order_acquire); }

 private:
  void Bump() { version_->fetch_add(1, std::memory_order_acq_rel); }
  void NoteReachable(bool reachable);

  std::optional<std::string> CurrentToken() const;
  void DropToken();
  void RebuildMaps(const model::Scheme& scheme);
  std::string Key(std::string_view level, std::string_view circle_id, int64_t device_number,
                  std::string_view port_id) const;

  const ConnectorParams params_;

  std::mutex login_mu_;
  mutable std::mutex token_mu_;
  std::optional<AuthResponse> token_;

  mutable std::shared_mutex options_mu_;
  std::optional<std::unordered_map<std::string, DeviceInfo>> options_;
  mutable std::shared_mutex existing_mu_;
  std::optional<std::unordered_map<std::string, bool>> existing_;

  const Version version_;
  std::atomic<int> reachable_{-1};  // -1 before the first scheme read
};

/// The registry's connector for these parameters: the existing one when all five fields are
/// equal, otherwise a new one that replaces it.
std::shared_ptr<Q5Connector> GetConnector(const ConnectorParams& params);

Result<model::Scheme> GetControllerSchema(const ConnectorParams& params);
/// Sends a controller command ("RelayOn", "RelayOff", "RelayInvert", "RemoteControl") to device
/// `device_number` of circle `circle_id`; `model` matters only when it is kModelGX.
Status MakeAction(const ConnectorParams& params, std::string_view circle_id, int64_t device_number,
                  int64_t index, std::string_view command, std::string_view model);
/// True when the address of that level was in the last scheme read.
bool DeviceExistsInSchema(const ConnectorParams& params, std::string_view level,
                          std::string_view circle_id, int64_t device_number,
                          std::string_view port_id);
std::optional<PortInfo> GetPortOptions(const ConnectorParams& params, std::string_view circle_id,
                                       int64_t device_number, std::string_view port_id);
std::optional<ControllerParams> GetControllerParams(const ConnectorParams& params);

/// The scheme version of the controller with this internal id, whichever connector the registry
/// holds for it; it also moves when the registry replaces that connector. Read it before the
/// status it guards: a status read after it is at least as new.
uint64_t SchemeVersion(int64_t controller_id);

}  // namespace norvane::devices::q5::connector
