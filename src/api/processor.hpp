#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "api/sm_error.hpp"
#include "api/update/update_archive.hpp"
#include "types/commands/command.hpp"
#include "types/devices/action.hpp"
#include "types/devices/device.hpp"
#include "types/events/event.hpp"
#include "types/events/events_consumer.hpp"
#include "types/events/events_query.hpp"
#include "types/events/websocket_event.hpp"
#include "types/plans/plan.hpp"
#include "types/segments/segment.hpp"
#include "types/sessions/session.hpp"
#include "types/users/user.hpp"

namespace norvane::api {

/// Device type to the commands its devices accept.
using AvailableCommands = std::map<types::DeviceType, std::vector<types::SupportedCommand>>;

/// An alarm reset that has been made and now waits for the state it leads to. Call it once per
/// kAlarmResetPollInterval, waiting before each call: it reads the state once (briefly, from
/// storage) and gives the answer once the outcome is known, nothing while the wait goes on. The
/// wait itself holds no thread and no database connection; after kAlarmResetPolls calls it
/// always answers.
template <class T>
using AlarmResetPoll = std::function<std::optional<ApiResult<T>>()>;

inline constexpr int kAlarmResetPolls = 5;
inline constexpr std::chrono::seconds kAlarmResetPollInterval{1};

/// The API processor as the HTTP server sees it. Every operation is synchronous and may block
/// on the database or a controller, so callers run it off the I/O threads. Safe for concurrent
/// use. Later operation groups (devices, segments, plans, rule commands, the event stream,
/// self-update) are added here as they land.
class Processor {
 public:
  virtual ~Processor() = default;

  // Log-in, sessions and users.
  virtual ApiResult<types::LoginResponse> Login(const types::LoginRequest& request) = 0;
  /// The session named by a signed token, carrying the user as stored now; none on any failure.
  virtual std::optional<types::Session> Authenticate(std::string_view token) = 0;
  /// ErrUnauthorized when the store no longer holds the session.
  virtual ApiStatus ValidateSession(const types::Session& session) = 0;
  virtual ApiResult<types::User> AddUser(const types::NewUser& user) = 0;
  virtual ApiResult<types::User> UpdateUser(types::User user) = 0;
  virtual ApiResult<types::User> GetUserByID(std::string_view id) = 0;
  virtual ApiResult<std::vector<types::User>> GetAllUsers() = 0;
  virtual ApiStatus DeleteUserByID(std::string_view id) = 0;

  // The event journal.
  virtual ApiResult<std::vector<types::EventPtr>> GetEventsByTypesAndTimeRange(
      const types::Session& session, int64_t begin, int64_t end,
      const std::vector<std::string>& event_types) = 0;
  virtual ApiResult<types::GetEventResponse> GetEventsByFilter(const types::Session& session,
                                                               types::GetEventsRequest request) = 0;
  /// Every event matching `request` that the session may see, oldest first, handed to `each` a
  /// batch at a time; stops early, successfully, when `each` returns false.
  virtual ApiStatus ExportEvents(
      const types::Session& session, types::GetEventsRequest request,
      const std::function<bool(const std::vector<types::EventPtr>&)>& each) = 0;
  virtual ApiResult<types::GetFilterValuesResponse> GetEventsFilterValues() = 0;
  virtual ApiStatus SetEventProcessed(const types::Session& session, int64_t id) = 0;
  virtual ApiStatus RemoveEventByID(const types::Session& session, int64_t id) = 0;

  // Devices. Every device handed back is a copy whose passwords are blanked. Operations that
  // take a session refuse a device the session's user may not see with "device_not_found".
  virtual ApiResult<types::DevicePtr> GetDevice(const types::Session& session, int64_t id) = 0;
  /// GetDevice's answer as JSON text, shared with other reads of the same device in the same
  /// view while neither the tree nor its controller's scheme changed.
  virtual ApiResult<std::shared_ptr<const std::string>> GetDeviceAnswer(
      const types::Session& session, int64_t id) = 0;
  virtual ApiResult<types::DevicesList> GetAllDevices(const types::Session& session) = 0;
  /// Adds `device` when its id is 0 (and discovers its sub-devices), otherwise updates the stored
  /// device, keeping its sub-device tree and its password when none is sent.
  virtual ApiResult<types::DevicePtr> AddDevice(types::DevicePtr device) = 0;
  virtual ApiStatus DeleteDevice(int64_t id) = 0;
  /// Discovers the device's sub-devices and merges them into the stored tree.
  virtual ApiResult<types::DevicePtr> ReadSubDevicesForDevice(int64_t id, bool recursive) = 0;
  virtual ApiResult<types::DevicePtr> SetServiceMode(const types::Session& session, int64_t id,
                                                     bool enabled) = 0;
  /// Resets the alarm and waits up to about 5 s for the device to become "normal"; blocks the
  /// calling thread meanwhile (BeginDeactivateAlarm does not).
  virtual ApiResult<types::DevicePtr> DeactivateAlarm(const types::Session& session,
                                                      int64_t id) = 0;
  /// Resets the alarm as DeactivateAlarm does and returns the polls of the wait, which answer
  /// the device once it is "normal", "err_device_state_not_changed" or
  /// "err_device_state_still_not_normal".
  virtual ApiResult<AlarmResetPoll<types::DevicePtr>> BeginDeactivateAlarm(
      const types::Session& session, int64_t id) = 0;
  virtual ApiStatus MakeAction(const types::Session& session,
                               const types::ActionRequest& request) = 0;
  virtual void ForceMonitoring() = 0;

  // Rule commands.
  virtual ApiResult<std::vector<types::Command>> GetCommands() = 0;
  virtual ApiResult<types::Command> GetCommandByID(std::string_view id) = 0;
  /// Stores the command under its id, or under a new one when it has none.
  virtual ApiResult<types::Command> AddCommand(types::Command command) = 0;
  /// The same as AddCommand: a command without an id is created.
  virtual ApiResult<types::Command> UpdateCommand(types::Command command) = 0;
  /// Succeeds also when no command has the id.
  virtual ApiStatus DeleteCommand(std::string_view id) = 0;
  virtual ApiResult<types::Command> SwitchCommandState(std::string_view id) = 0;
  virtual ApiResult<AvailableCommands> GetAvailableCommands() = 0;

  // Segments and floor plans. Devices inside the answers are copies the caller may see, with
  // passwords blanked; stored and cached records are never changed by filling them.
  /// ErrForbidden for a segment outside the caller's allowed segments (nothing is read),
  /// "segment_not_found", "storage_error".
  virtual ApiResult<types::Segment> GetSegment(const types::Session& session, int64_t id) = 0;
  /// The segments the caller may see, by ascending id.
  virtual ApiResult<std::vector<types::Segment>> GetSegments(const types::Session& session) = 0;
  /// Creates (id 0) or replaces the segment; "device_not_found" for a member that names no
  /// device, before anything is written.
  virtual ApiResult<types::Segment> PutSegment(const types::Session& session,
                                               types::Segment segment) = 0;
  /// Also removes the plan objects that show the segment.
  virtual ApiStatus RemoveSegment(int64_t id) = 0;
  /// Resets the alarms of every member and waits, 1 s per poll, up to 5 polls, for the segment
  /// to turn "normal": "err_segment_state_not_changed" or "err_segment_state_still_not_normal"
  /// otherwise. Blocks the calling task for 1 to 5 s (longer only while the device list for the
  /// monitoring restart cannot be read); holds no database connection while it waits.
  virtual ApiStatus DeactivateSegmentAlarms(const types::Session& session, int64_t id) = 0;
  /// Resets the member alarms as DeactivateSegmentAlarms does and returns the polls of the wait.
  virtual ApiResult<AlarmResetPoll<void>> BeginDeactivateSegmentAlarms(
      const types::Session& session, int64_t id) = 0;
  /// The plan with its objects filled as the caller may see them; "plan_not_found".
  virtual ApiResult<types::Plan> GetPlan(const types::Session& session, int64_t id) = 0;
  virtual ApiResult<std::vector<types::Plan>> GetPlans(const types::Session& session) = 0;
  /// Creates (id 0) or replaces the plan and stores its objects; of the objects stored before,
  /// those the request no longer names are removed (unless they could not be shown).
  virtual ApiResult<types::Plan> PutPlan(const types::Session& session, types::Plan plan) = 0;
  /// Also removes its background file, its objects and the teleports of other plans to it.
  virtual ApiStatus RemovePlan(int64_t id) = 0;
  virtual ApiStatus RemovePlanObject(int64_t id) = 0;
  /// Stores an uploaded background (PNG, JPEG or GIF, as far as the settings allow) under a new
  /// random name and records it for the plan: "plan_not_found", "incorrect_plan_image",
  /// "unsupported_file_format", "storage_error".
  virtual ApiStatus StorePlanBackgroundImage(int64_t plan_id, std::string_view original_name,
                                             std::string_view data) = 0;

  /// Installs the update archive uploaded as `file_name` and ends the process a second after
  /// success: "unsupported_file_format", "os_error".
  virtual ApiStatus SelfUpdate(std::string_view file_name,
                               const update::UpdateArchive& archive) = 0;

  // The live event stream.
  /// A new consumer registered with the monitoring controller and the segment processor;
  /// `on_queued` is called for every event queued to it (see EventsConsumerOptions).
  virtual types::EventsConsumerPtr CreateWebSocketConsumer(std::function<void()> on_queued) = 0;
  /// Unregisters the consumer from both producers, then closes it. May wait up to a consumer's
  /// write timeout for a write in progress.
  virtual void DeleteWebSocketConsumer(const types::EventsConsumerPtr& consumer) = 0;
  /// ValidateSession, then the session's user replaced by the user as stored now (through the
  /// short-lived user cache): ErrUnauthorized when the session is gone or expired, or the user
  /// was removed or disabled since.
  virtual ApiStatus RefreshStreamSession(types::Session& session) = 0;
  /// The event as a live client receives it, with "object" as `session` may see it: the device
  /// as GetDevice answers it, the segment as GetSegment does; null for other event types. The
  /// read's error when the object is not visible, not found or unreadable.
  virtual ApiResult<types::WebSocketEvent> ProcessWebSocketEvent(const types::Session& session,
                                                                 const types::Event& event) = 0;
};

}  // namespace norvane::api
