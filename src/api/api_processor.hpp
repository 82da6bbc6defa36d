#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "api/device_answers.hpp"
#include "api/processor.hpp"
#include "api/update/self_updater.hpp"
#include "api/user_cache.hpp"
#include "config/options.hpp"
#include "log/logger.hpp"
#include "processors/monitoring/controller.hpp"
#include "processors/segments/segment_processor.hpp"
#include "storage/storage.hpp"

namespace norvane::api {

/// Runs the polls of an alarm reset on the calling thread, sleeping between them.
template <class T>
ApiResult<T> WaitForAlarmReset(const AlarmResetPoll<T>& poll) {
  while (true) {
    std::this_thread::sleep_for(kAlarmResetPollInterval);
    if (auto outcome = poll()) return std::move(*outcome);
  }
}

/// What the API processor works with; start-up fills it.
struct ProcessorDeps {
  std::shared_ptr<storage::Storage> Storage;
  /// The "api" logger.
  log::LoggerPtr Logger;
  options::APIProcessorOptions Options;
  std::shared_ptr<processors::monitoring::MonitoringController> Monitoring;
  std::shared_ptr<storage::Filesystem> Images;
  std::shared_ptr<processors::segments::SegmentProcessor> Segments;
  std::shared_ptr<storage::SessionStorage> Sessions;
  /// Where self-update logs; the standard logger when unset.
  log::LoggerPtr UpdateLogger;
  /// Ends the process after a successful self-update; unset, it exits at once with the status.
  update::SelfUpdater::ExitFunction ExitAfterUpdate;
};

/// The operations behind the REST interface. Rights always come from the user as stored: every
/// authentication reads it (through a short-lived cache that every user change made here clears
/// at once). Safe for concurrent use; every operation may block on the database.
class ApiProcessor final : public Processor {
 public:
  explicit ApiProcessor(ProcessorDeps deps);

  ApiResult<types::LoginResponse> Login(const types::LoginRequest& request) override;
  std::optional<types::Session> Authenticate(std::string_view token) override;
  ApiStatus ValidateSession(const types::Session& session) override;
  ApiResult<types::User> AddUser(const types::NewUser& user) override;
  ApiResult<types::User> UpdateUser(types::User user) override;
  ApiResult<types::User> GetUserByID(std::string_view id) override;
  ApiResult<std::vector<types::User>> GetAllUsers() override;
  ApiStatus DeleteUserByID(std::string_view id) override;

  ApiResult<std::vector<types::EventPtr>> GetEventsByTypesAndTimeRange(
      const types::Session& session, int64_t begin, int64_t end,
      const std::vector<std::string>& event_types) override;
  ApiResult<types::GetEventResponse> GetEventsByFilter(const types::Session& session,
                                                       types::GetEventsRequest request) override;
  ApiStatus ExportEvents(
      const types::Session& session, types::GetEventsRequest request,
      const std::function<bool(const std::vector<types::EventPtr>&)>& each) override;
  ApiResult<types::GetFilterValuesResponse> GetEventsFilterValues() override;
  ApiStatus SetEventProcessed(const types::Session& session, int64_t id) override;
  ApiStatus RemoveEventByID(const types::Session& session, int64_t id) override;

  ApiResult<types::DevicePtr> GetDevice(const types::Session& session, int64_t id) override;
  ApiResult<std::shared_ptr<const std::string>> GetDeviceAnswer(const types::Session& session,
                                                                int64_t id) override;
  ApiResult<types::DevicesList> GetAllDevices(const types::Session& session) override;
  ApiResult<types::DevicePtr> AddDevice(types::DevicePtr device) override;
  ApiStatus DeleteDevice(int64_t id) override;
  ApiResult<types::DevicePtr> ReadSubDevicesForDevice(int64_t id, bool recursive) override;
  ApiResult<types::DevicePtr> SetServiceMode(const types::Session& session, int64_t id,
                                             bool enabled) override;
  ApiResult<types::DevicePtr> DeactivateAlarm(const types::Session& session, int64_t id) override;
  ApiResult<AlarmResetPoll<types::DevicePtr>> BeginDeactivateAlarm(const types::Session& session,
                                                                   int64_t id) override;
  ApiStatus MakeAction(const types::Session& session, const types::ActionRequest& request) override;
  void ForceMonitoring() override;

  ApiResult<std::vector<types::Command>> GetCommands() override;
  ApiResult<types::Command> GetCommandByID(std::string_view id) override;
  ApiResult<types::Command> AddCommand(types::Command command) override;
  ApiResult<types::Command> UpdateCommand(types::Command command) override;
  ApiStatus DeleteCommand(std::string_view id) override;
  ApiResult<types::Command> SwitchCommandState(std::string_view id) override;
  ApiResult<AvailableCommands> GetAvailableCommands() override;

  /// How often an alarm reset reads the device while it waits for the outcome, and how long it
  /// waits before each read.
  static constexpr int kAlarmResetPolls = api::kAlarmResetPolls;
  static constexpr std::chrono::seconds kAlarmResetPollInterval = api::kAlarmResetPollInterval;
  /// A monitoring restart that cannot read the devices tries again after the delay, this many
  /// times in all.
  static constexpr int kMonitoringRestartAttempts = 51;
  static constexpr std::chrono::seconds kMonitoringRestartDelay{1};

  // Segments and floor plans.
  ApiResult<types::Segment> GetSegment(const types::Session& session, int64_t id) override;
  ApiResult<std::vector<types::Segment>> GetSegments(const types::Session& session) override;
  ApiResult<types::Segment> PutSegment(const types::Session& session,
                                       types::Segment segment) override;
  ApiStatus RemoveSegment(int64_t id) override;
  ApiStatus DeactivateSegmentAlarms(const types::Session& session, int64_t id) override;
  ApiResult<AlarmResetPoll<void>> BeginDeactivateSegmentAlarms(const types::Session& session,
                                                               int64_t id) override;
  ApiResult<types::Plan> GetPlan(const types::Session& session, int64_t id) override;
  ApiResult<std::vector<types::Plan>> GetPlans(const types::Session& session) override;
  ApiResult<types::Plan> PutPlan(const types::Session& session, types::Plan plan) override;
  ApiStatus RemovePlan(int64_t id) override;
  ApiStatus RemovePlanObject(int64_t id) override;
  ApiStatus StorePlanBackgroundImage(int64_t plan_id, std::string_view original_name,
                                     std::string_view data) override;

  ApiStatus SelfUpdate(std::string_view file_name, const update::UpdateArchive& archive) override;

  types::EventsConsumerPtr CreateWebSocketConsumer(std::function<void()> on_queued) override;
  void DeleteWebSocketConsumer(const types::EventsConsumerPtr& consumer) override;
  ApiStatus RefreshStreamSession(types::Session& session) override;
  ApiResult<types::WebSocketEvent> ProcessWebSocketEvent(const types::Session& session,
                                                         const types::Event& event) override;

 private:
  /// The stored device with its tree, as a copy of its own; "device_not_found" or
  /// "storage_error".
  ApiResult<types::DevicePtr> ReadStoredTree(int64_t id);
  /// ReadStoredTree with the version of the tree (0 when the storage keeps none).
  ApiResult<storage::VersionedDevice> ReadVersionedTree(int64_t id);
  /// ReadStoredTree with the status of every device of the tree refreshed.
  ApiResult<types::DevicePtr> ReadOneDevice(int64_t id);
  /// "device_not_found" when the session's user may not see the device.
  ApiStatus CheckVisible(const types::Session& session, const types::DevicePtr& device);
  /// Discovery of the stored device's sub-devices merged into its stored tree, which is stored;
  /// the caller holds device_changes_ and restarts monitoring.
  ApiResult<types::DevicePtr> ReloadSubDevices(int64_t id, bool recursive);
  /// The sub-devices found on the equipment: one level, or the whole tree when `recursive`.
  ApiResult<types::DevicesList> DiscoverSubDevices(types::Device& device, bool recursive);
  ApiResult<types::Command> SaveCommand(types::Command command);
  /// Clears the device's alarm flag and resets its line's stored states to "unknown" (logged);
  /// "storage_error".
  ApiStatus ResetStoredAlarm(int64_t id);
  /// Hands every stored device to the monitoring controller, retrying while they cannot be
  /// read. Returns once a restart that began after this call has finished (or given up):
  /// overlapping callers share one restart, and the last one reads the latest devices.
  void RestartMonitoring();

  // Serialises the read-change-store sequences of device changes, so that two of them never
  // merge into the same stored tree at once.
  std::mutex device_changes_;
  // One restart at a time; the counters let a restart serve every request made before it began.
  std::mutex restart_run_;
  std::atomic<uint64_t> restarts_requested_{0};
  uint64_t restarts_served_ = 0;

  /// The stored user, through the cache.
  Result<std::optional<types::User>> ReadUserForSession(const std::string& id);
  /// "segment_not_found" for the first id that names no stored segment, so that a bad list is
  /// refused before anything is written.
  ApiStatus CheckAllowedSegments(const std::vector<int64_t>& segment_ids);
  /// `requested`, then for each of them its ancestors (nearest first) and its descendants (depth
  /// first), each id once, in order of first appearance.
  ApiResult<std::vector<int64_t>> ExpandAllowedDevices(const std::vector<int64_t>& requested);

  std::shared_ptr<storage::Storage> storage_;
  log::LoggerPtr logger_;
  options::APIProcessorOptions options_;
  std::shared_ptr<processors::monitoring::MonitoringController> monitoring_;
  std::shared_ptr<storage::Filesystem> images_;
  std::shared_ptr<processors::segments::SegmentProcessor> segments_;
  std::shared_ptr<storage::SessionStorage> sessions_;
  UserCache users_;
  // Cleared with users_: an answer is kept per view, and a user change may change views.
  DeviceAnswers answers_;
  update::SelfUpdater updater_;
};

}  // namespace norvane::api
