#pragma once

// In-memory stand-ins for the storage and for device kinds. The processors' rules are about
// which states, events and writes follow from which stored states and check results; a fake
// shows that directly and lets a test make any single storage call fail, which the real
// database cannot do on demand. End-to-end runs against PostgreSQL cover the real storage.

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "storage/storage.hpp"
#include "types/devices/device.hpp"

namespace norvane::processors::testing {

/// A gate that a device check or a pass waits at until the test lets it through, one permit per
/// passage; Open() lets everything through from then on.
class Gate {
 public:
  void Pass();
  void Permit(int count = 1);
  void Open();
  /// How many callers have reached the gate so far (waiting or through).
  int Arrived() const;

 private:
  mutable std::mutex mutex_;
  std::condition_variable cv_;
  int permits_ = 0;
  int arrived_ = 0;
  bool open_ = false;
};

/// What one device answers, shared by every copy that storage hands out for it.
struct Behaviour {
  std::mutex mutex;
  types::SelfCheck self;
  Result<types::StateMap> report;
  std::vector<std::string> actions;
  Status action_result;
  /// Waited at by every check, when set.
  std::shared_ptr<Gate> gate;
  std::atomic<int> checks{0};
  /// Checks without blocking, as a host probed by the shared echo engine does: a started check
  /// waits here until the test answers it.
  bool without_blocking = false;
  std::vector<types::Device::SelfCheckDone> started;

  void SetSelf(types::SelfCheck check);
  void SetReport(Result<types::StateMap> r);
  std::vector<std::string> Actions();
  /// Checks started and not yet answered.
  size_t Started();
  /// Answers every started check with `self`; false when none was waiting.
  bool Answer();
};

/// How a device is stored.
struct DeviceSpec {
  int64_t id = 0;
  int64_t parent = 0;
  types::ControlFlow flow = std::string(types::control_flows::kSelfSubdeviceControl);
  types::State state = types::states::kUnknown;
  bool alarm = false;
  bool service_mode = false;
  bool alarms_disabled = false;
  std::string state_description;
  /// Whether the kind accepts actions.
  bool actionable = false;
};

/// A device kind whose checks answer what its Behaviour says.
class FakeDevice : public types::Device {
 public:
  FakeDevice(types::BaseDevice base, types::ControlFlow flow, std::shared_ptr<Behaviour> b);

  bool Compare(const Device& other) const override;
  types::DevicePtr Copy() const override;
  types::DeviceEventParameters DeviceEventConfiguration() const override;
  int64_t DeviceID() const override { return base_.ID; }
  Status FetchStatus() override { return Ok(); }
  log::Fields Fields() const override { return base_.Fields(); }
  bool GetAlarmActive() const override { return base_.GetAlarmActive(); }
  types::BaseDevice& GetBaseDevice() override { return base_; }
  const types::BaseDevice& GetBaseDevice() const override { return base_; }
  types::ControlFlow GetDeviceControlFlow() const override { return flow_; }
  std::string GetInternalAddrWithoutID() const override { return ""; }
  types::State GetLastState() const override { return base_.GetLastState(); }
  types::SelfCheck GetStateBySelfControl() override;
  void StartSelfCheck(SelfCheckDone done) override;
  bool ChecksWithoutBlocking() const override { return behaviour_->without_blocking; }
  Result<types::StateMap> GetStateBySubdeviceControl() override;
  types::DevicesList GetSubDevices() const override { return base_.SubDevices; }
  void HideConfidentialData() override {}
  bool IsAlarmsDisabled() const override { return base_.IsAlarmsDisabled(); }
  bool IsInServiceMode() const override { return base_.IsInServiceMode(); }
  bool IsSubDevice() const override { return base_.IsSubDevice(); }
  std::any Params() const override { return {}; }
  void SetBaseDevice(types::BaseDevice record) override { base_ = std::move(record); }
  void SetLastState(types::State state) override { base_.SetLastState(std::move(state)); }
  bool SetParams(const std::any&) override { return false; }
  Status SetParamsFromBytes(std::string_view) override { return Ok(); }
  void SetSubDevices(types::DevicesList list) override { base_.SubDevices = std::move(list); }
  bool SupportSubDevices() const override { return true; }
  types::DeviceType Type() const override { return base_.Type; }
  std::optional<types::InheritedParams> UpdateDeviceParams(
      const std::optional<types::InheritedParams>&) override {
    return std::nullopt;
  }
  Result<types::DevicesList> UploadSubDevices(const Device*) override {
    return Fail("not supported");
  }
  bool ParamsToJson(boost::json::object&) const override { return false; }

 protected:
  void Wait();

  types::BaseDevice base_;
  types::ControlFlow flow_;
  std::shared_ptr<Behaviour> behaviour_;
};

/// A device kind that accepts actions and records them.
class FakeActionDevice final : public FakeDevice, public types::ActionDevice {
 public:
  using FakeDevice::FakeDevice;
  types::DevicePtr Copy() const override;
  std::vector<types::SupportedCommand> ListCommands() const override;
  Status MakeAction(std::string_view name) override;
};

/// The storage root over maps in memory. Any named operation can be made to fail.
class FakeStorage final : public storage::Storage,
                          public storage::DeviceStorage,
                          public storage::EventsStorage,
                          public storage::SegmentsStorage,
                          public storage::CommandsStorage {
 public:
  FakeStorage();
  ~FakeStorage() override;

  /// Stores a device; its behaviour is shared by all copies handed out.
  std::shared_ptr<Behaviour> AddDevice(const DeviceSpec& spec);
  void SetState(int64_t id, types::State state, bool alarm = false);
  types::State StateOf(int64_t id);
  bool AlarmOf(int64_t id);
  std::string DescriptionOf(int64_t id);
  void AddSegment(types::Segment segment);
  std::optional<types::Segment> SegmentOf(int64_t id);
  void SetSegmentState(int64_t id, const types::SegmentState& state);
  void AddCommand(types::Command command);

  /// Makes the named operation ("GetDevice", "AddDeviceStateEvent", ...) fail with `text`,
  /// `times` times (or always when negative).
  void FailOn(const std::string& operation, const std::string& text, int times = -1);
  int Calls(const std::string& operation);
  /// GetDevice calls for one id.
  int Reads(int64_t id);

  std::vector<std::shared_ptr<types::DeviceStateEvent>> DeviceEvents();
  std::vector<std::shared_ptr<types::SegmentEvent>> SegmentEvents();

  storage::DeviceStorage& DeviceStorage() override { return *this; }
  storage::EventsStorage& EventsStorage() override { return *this; }
  storage::SegmentsStorage& SegmentsStorage() override { return *this; }
  storage::PlansStorage& PlansStorage() override;
  storage::CommandsStorage& CommandsStorage() override { return *this; }
  storage::UsersStorage& UsersStorage() override;
  void Close() override {}

  Result<types::DevicePtr> GetDevice(int64_t id) override;
  Result<types::DevicesList> GetDevices() override;
  Result<types::DevicesList> GetDevicesBySegment(int64_t segment_id) override;
  Result<types::DeviceStates> GetDevicesStates() override;
  Status PutDevice(const types::DevicePtr& device) override;
  Status UpdateDeviceSchema(const types::DevicePtr& device, const storage::IDs& removed) override;
  Status UpdateDeviceState(int64_t id, const types::State& state,
                           std::string_view description) override;
  Status DeactivateAlarm(int64_t id) override;
  Status DeleteDevice(int64_t id) override;
  Status DeleteDevicesByIDs(const storage::IDs& ids) override;
  Result<bool> DeviceExists(int64_t id) override;
  Result<types::DevicePtr> GetMainParentDeviceByChildID(int64_t child_id) override;

  Status AddDeviceStateEvent(const types::DeviceStateEvent& event) override;
  Status AddSegmentStateEvent(const types::SegmentEvent& event) override;
  Result<storage::EventPtr> GetEventByID(int64_t id) override;
  Result<storage::EventsPage> GetEventsByFilter(types::GetEventsRequest& request) override;
  Result<storage::EventsList> GetEventsByTypesAndTimeRange(
      int64_t begin, int64_t end, const std::vector<std::string>& event_types) override;
  Result<std::shared_ptr<const types::FilterValues>> GetUniqueFilterValues() override;
  Status RemoveEventByID(int64_t id) override;
  Status SetEventProcessed(int64_t id) override;

  Result<storage::SegmentPtr> GetSegment(int64_t id) override;
  Result<storage::SegmentsList> GetSegments() override;
  Result<storage::SegmentsList> GetSegmentsByDeviceID(int64_t device_id) override;
  Result<types::SegmentStates> GetSegmentsStates() override;
  Status PutSegment(types::Segment& segment) override;
  Status UpdateSegmentState(int64_t id, const types::SegmentState& state) override;
  Status DropRelationWithDevices(int64_t segment_id, const storage::IDs& device_ids) override;
  Status RemoveSegment(int64_t id) override;

  Status AddOrUpdateCommand(const types::Command& command) override;
  Result<std::optional<types::Command>> GetCommandByID(std::string_view id) override;
  Result<std::vector<types::Command>> GetCommands() override;
  Status SetCommandState(std::string_view id, bool enabled) override;
  Status DeleteCommand(std::string_view id) override;

 private:
  struct Record {
    DeviceSpec spec;
    std::shared_ptr<Behaviour> behaviour;
  };

  // Counts the call and answers the injected failure, if any; called with `mutex_` held.
  std::optional<Error> Enter(const std::string& operation);
  types::DevicePtr BuildLocked(int64_t id) const;

  std::recursive_mutex mutex_;
  std::vector<Record> devices_;
  std::vector<types::Segment> segments_;
  std::vector<types::Command> commands_;
  std::vector<std::shared_ptr<types::DeviceStateEvent>> device_events_;
  std::vector<std::shared_ptr<types::SegmentEvent>> segment_events_;
  std::map<std::string, std::pair<std::string, int>> failures_;
  std::map<std::string, int> calls_;
  std::map<int64_t, int> reads_;
  struct Unused;
  std::unique_ptr<Unused> unused_;
};

}  // namespace norvane::processors::testing
