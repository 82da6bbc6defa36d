#pragma once

#include <memory>
#include <string>

#include "devices/icmp/pinger.hpp"
#include "types/devices/device.hpp"

namespace norvane::devices::icmp {

/// The ICMP device's parameter record, stored as device_params.
struct DeviceParams {
  /// Echo requests per check; 0 means 4 and is replaced by 4 at the first check.
  int64_t RetriesCount = 0;
  /// Pause between two requests; 0 means 300 ms.
  Duration RetriesTimeout{0};
  std::string Addr;
  friend bool operator==(const DeviceParams&, const DeviceParams&) = default;
};

inline constexpr int64_t kDefaultRetriesCount = 4;
inline constexpr Duration kDefaultRetriesTimeout = std::chrono::milliseconds(300);
inline constexpr Duration kDefaultDeadline = std::chrono::seconds(1);

/// Base errors of the loss outcomes, shared by every ICMP device.
inline const Error kErrDeviceUnavailable{"Device unavailable"};
inline const Error kErrUnstableConnection{"Unstable connection to device"};

/// A network host watched by ICMP echo ("icmp").
class Device : public types::Device {
 public:
  /// Probes over the raw ICMP socket.
  Device();
  /// Probes with `pinger_factory`; copies keep it.
  explicit Device(PingerFactory pinger_factory);

  bool Compare(const types::Device& other) const override;
  types::DevicePtr Copy() const override;
  types::DeviceEventParameters DeviceEventConfiguration() const override;
  int64_t DeviceID() const override;
  Status FetchStatus() override;
  log::Fields Fields() const override;
  bool GetAlarmActive() const override;
  types::BaseDevice& GetBaseDevice() override;
  const types::BaseDevice& GetBaseDevice() const override;
  types::ControlFlow GetDeviceControlFlow() const override;
  std::string GetInternalAddrWithoutID() const override;
  types::State GetLastState() const override;
  /// One echo run: "normal" without loss; "alarm" with code "full_packets_loss" and a
  /// "device_unavailable" check error when everything was lost; "error" with code
  /// "partial_packet_loss" and an "icmp_unstable_connection" check error otherwise. No message
  /// but "unable to init pinger: ..." or "unable to run pinger: ..." when the probe fails.
  types::SelfCheck GetStateBySelfControl() override;
  /// The same check; the raw probe holds no task while it waits for replies.
  void StartSelfCheck(SelfCheckDone done) override;
  /// True for a numeric address: a name may need a lookup that blocks.
  bool ChecksWithoutBlocking() const override;
  Result<types::StateMap> GetStateBySubdeviceControl() override;
  types::DevicesList GetSubDevices() const override;
  void HideConfidentialData() override;
  bool IsAlarmsDisabled() const override;
  bool IsInServiceMode() const override;
  bool IsSubDevice() const override;
  /// A std::shared_ptr<DeviceParams>, or empty when none was set.
  std::any Params() const override;
  void SetBaseDevice(types::BaseDevice record) override;
  void SetLastState(types::State state) override;
  /// Accepts a std::shared_ptr<DeviceParams> (non-null) or a DeviceParams value.
  bool SetParams(const std::any& params) override;
  Status SetParamsFromBytes(std::string_view json) override;
  void SetSubDevices(types::DevicesList list) override;
  bool SupportSubDevices() const override;
  types::DeviceType Type() const override;
  std::optional<types::InheritedParams> UpdateDeviceParams(
      const std::optional<types::InheritedParams>& inherited) override;
  Result<types::DevicesList> UploadSubDevices(const types::Device* main_device) override;
  bool ParamsToJson(boost::json::object& out) const override;

  /// The parameter record; shared with copies of this device.
  std::shared_ptr<DeviceParams> IcmpParams() const;

 private:
  struct Probe {
    std::unique_ptr<Pinger> pinger;
    int count = 0;
    Duration interval{};
    Duration deadline{};
  };
  /// The probe and the run's figures from the parameters; fails with "unable to init pinger".
  Result<Probe> PrepareProbe();
  /// The state a run's figures give to device `id`.
  static types::SelfCheck Outcome(int64_t id, const Result<PingStats>& stats);

  types::BaseDevice base_;
  std::shared_ptr<DeviceParams> params_;
  PingerFactory pinger_factory_;
};

}  // namespace norvane::devices::icmp
