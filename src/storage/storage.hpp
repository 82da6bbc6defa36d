#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "storage/file.hpp"
#include "types/commands/command.hpp"
#include "types/devices/device.hpp"
#include "types/devices/state.hpp"
#include "types/events/event.hpp"
#include "types/events/events_query.hpp"
#include "types/plans/plan.hpp"
#include "types/segments/segment.hpp"
#include "types/sessions/session.hpp"
#include "types/users/user.hpp"
#include "util/error.hpp"

namespace norvane::storage {

/// Shared outcomes that callers recognise with Error::Is, also after wrapping.
inline const Error kErrDeviceNotFound{"Device not found"};
inline const Error kErrUnknownDeviceType{"Unknown device type"};
inline const Error kErrIncorrectValue{"Incorrect value"};
inline const Error kErrEventNotFound{"Event not found"};
inline const Error kErrUserAlreadyExists{"user already exists"};

using EventPtr = types::EventPtr;
using EventsList = std::vector<EventPtr>;
using SegmentPtr = std::shared_ptr<types::Segment>;
using SegmentsList = std::vector<SegmentPtr>;
using IDs = std::vector<int64_t>;

/// One page of a filtered event query and the number of all matching events.
struct EventsPage {
  EventsList Events;
  int64_t Total = 0;
};

/// A device tree with the version of the kept copy it was taken from. The same non-zero
/// version never comes with a different tree; 0 means the storage keeps no versions.
struct VersionedDevice {
  types::DevicePtr Device;
  uint64_t Version = 0;
};

class DeviceStorage {
 public:
  virtual ~DeviceStorage() = default;
  /// The device with its whole sub-device tree; kErrDeviceNotFound (wrapped) when missing.
  virtual Result<types::DevicePtr> GetDevice(int64_t id) = 0;
  /// GetDevice with the version of the tree read; a storage without versions answers 0.
  virtual Result<VersionedDevice> GetVersionedDevice(int64_t id) {
    auto device = GetDevice(id);
    if (!device) return Fail(device.error());
    return VersionedDevice{std::move(*device), 0};
  }
  /// The version GetVersionedDevice would answer now without reading the tree; 0 when none is
  /// kept for `id`.
  virtual uint64_t DeviceVersion(int64_t /*id*/) { return 0; }
  /// All top-level devices, each with its tree.
  virtual Result<types::DevicesList> GetDevices() = 0;
  /// The member devices of a segment, without sub-devices.
  virtual Result<types::DevicesList> GetDevicesBySegment(int64_t segment_id) = 0;
  virtual Result<types::DeviceStates> GetDevicesStates() = 0;
  /// Inserts or updates the device and its sub-devices; new ids are written back into the tree.
  virtual Status PutDevice(const types::DevicePtr& device) = 0;
  /// Stores the tree and deletes `removed` (and their direct children) in one transaction.
  virtual Status UpdateDeviceSchema(const types::DevicePtr& device, const IDs& removed) = 0;
  virtual Status UpdateDeviceState(int64_t id, const types::State& state,
                                   std::string_view description) = 0;
  /// Clears the alarm flag and resets the state to "unknown" along the device's whole line.
  virtual Status DeactivateAlarm(int64_t id) = 0;
  /// Deletes the device and all its descendants.
  virtual Status DeleteDevice(int64_t id) = 0;
  /// Deletes the listed devices and their direct children.
  virtual Status DeleteDevicesByIDs(const IDs& ids) = 0;
  virtual Result<bool> DeviceExists(int64_t id) = 0;
  /// The top-level device (with its tree) of the tree that holds `child_id`.
  virtual Result<types::DevicePtr> GetMainParentDeviceByChildID(int64_t child_id) = 0;
};

class EventsStorage {
 public:
  virtual ~EventsStorage() = default;
  virtual Status AddDeviceStateEvent(const types::DeviceStateEvent& event) = 0;
  virtual Status AddSegmentStateEvent(const types::SegmentEvent& event) = 0;
  /// nullptr (and no error) when no row has the id.
  virtual Result<EventPtr> GetEventByID(int64_t id) = 0;
  /// Writes the default order column and direction back into `request`.
  virtual Result<EventsPage> GetEventsByFilter(types::GetEventsRequest& request) = 0;
  /// Events with begin <= stamp <= end (Unix seconds), newest first; no types means all types.
  virtual Result<EventsList> GetEventsByTypesAndTimeRange(
      int64_t begin, int64_t end, const std::vector<std::string>& event_types) = 0;
  /// Shared, read-only; nullptr when no values are known yet (cache before its first refresh).
  virtual Result<std::shared_ptr<const types::FilterValues>> GetUniqueFilterValues() = 0;
  virtual Status RemoveEventByID(int64_t id) = 0;
  /// kErrEventNotFound when no row has the id.
  virtual Status SetEventProcessed(int64_t id) = 0;
};

class SegmentsStorage {
 public:
  virtual ~SegmentsStorage() = default;
  /// nullptr (and no error) when no row has the id.
  virtual Result<SegmentPtr> GetSegment(int64_t id) = 0;
  virtual Result<SegmentsList> GetSegments() = 0;
  virtual Result<SegmentsList> GetSegmentsByDeviceID(int64_t device_id) = 0;
  virtual Result<types::SegmentStates> GetSegmentsStates() = 0;
  /// Inserts or updates the segment and adds its member relations; the id is written back.
  virtual Status PutSegment(types::Segment& segment) = 0;
  virtual Status UpdateSegmentState(int64_t id, const types::SegmentState& state) = 0;
  virtual Status DropRelationWithDevices(int64_t segment_id, const IDs& device_ids) = 0;
  virtual Status RemoveSegment(int64_t id) = 0;
};

class PlansStorage {
 public:
  virtual ~PlansStorage() = default;
  /// The plan with its background (objects are read with GetPlanObjects); none when missing.
  virtual Result<std::optional<types::Plan>> GetPlan(int64_t id) = 0;
  virtual Result<std::vector<types::Plan>> GetPlans() = 0;
  virtual Result<std::vector<types::PlanObject>> GetPlanObjects(int64_t plan_id) = 0;
  /// The id is written back.
  virtual Status PutPlan(types::Plan& plan) = 0;
  /// The id is written back.
  virtual Status PutPlanObject(types::PlanObject& object, int64_t plan_id) = 0;
  virtual Status SetPlanBackgroundImage(int64_t plan_id, const types::Background& background) = 0;
  virtual Status RemovePlan(int64_t id) = 0;
  virtual Status RemovePlanObjectByID(int64_t object_id) = 0;
  /// `type` is "device" (the device and every device below it), "segment" or "teleport";
  /// any other type gives kErrUnknownDeviceType.
  virtual Status RemovePlanObjectsByObjectIDAndType(std::string_view type, int64_t object_id) = 0;
  virtual Status RemovePlanObjectsByPlanID(int64_t plan_id) = 0;
};

class UsersStorage {
 public:
  virtual ~UsersStorage() = default;
  /// kErrUserAlreadyExists when the user name is taken.
  virtual Status AddUser(const types::User& user) = 0;
  /// Updates the hash only when one is given; allowed entries are added, never removed.
  virtual Status UpdateUser(const types::User& user) = 0;
  virtual Result<std::optional<types::User>> GetUserByID(std::string_view id) = 0;
  virtual Result<std::optional<types::User>> GetUserByName(std::string_view username) = 0;
  virtual Result<std::vector<types::User>> GetUsers() = 0;
  virtual Status DeleteUser(std::string_view id) = 0;
  virtual Status DeleteAllowedDevices(std::string_view user_id, const IDs& device_ids) = 0;
  virtual Status DeleteAllowedSegments(std::string_view user_id, const IDs& segment_ids) = 0;
};

class CommandsStorage {
 public:
  virtual ~CommandsStorage() = default;
  virtual Status AddOrUpdateCommand(const types::Command& command) = 0;
  virtual Result<std::optional<types::Command>> GetCommandByID(std::string_view id) = 0;
  virtual Result<std::vector<types::Command>> GetCommands() = 0;
  virtual Status SetCommandState(std::string_view id, bool enabled) = 0;
  virtual Status DeleteCommand(std::string_view id) = 0;
};

/// The root every component reaches stored data through: the database, or the cache over it.
class Storage {
 public:
  virtual ~Storage() = default;
  virtual storage::DeviceStorage& DeviceStorage() = 0;
  virtual storage::EventsStorage& EventsStorage() = 0;
  virtual storage::SegmentsStorage& SegmentsStorage() = 0;
  virtual storage::PlansStorage& PlansStorage() = 0;
  virtual storage::CommandsStorage& CommandsStorage() = 0;
  virtual storage::UsersStorage& UsersStorage() = 0;
  virtual void Close() = 0;

  /// Stores a device's state-change event and sets the device's stored state, with the event's
  /// message as state description. The errors say which write failed: "unable to store device
  /// state event: ..." (nothing was stored) or "unable to change device state in DB: ..." (the
  /// event was stored, the state was not). This form makes the two writes one after the other;
  /// a database root makes them in one round trip, where only the first error can occur.
  virtual Status StoreDeviceStateChange(const types::DeviceStateEvent& event) {
    if (auto st = EventsStorage().AddDeviceStateEvent(event); !st) {
      return Wrap(kStoreEventFailed, st.error());
    }
    if (auto st = DeviceStorage().UpdateDeviceState(event.DeviceID, event.State, event.Message);
        !st) {
      return Wrap(kStoreStateFailed, st.error());
    }
    return Ok();
  }

  /// Stores several changes, one status per event in the same order, each as
  /// StoreDeviceStateChange would report it. A database root writes them together in one
  /// statement, and one by one only when that fails, so one bad row never holds the others back.
  virtual std::vector<Status> StoreDeviceStateChanges(
      const std::vector<const types::DeviceStateEvent*>& events) {
    std::vector<Status> out;
    out.reserve(events.size());
    for (const auto* event : events) out.push_back(StoreDeviceStateChange(*event));
    return out;
  }

  static constexpr std::string_view kStoreEventFailed = "unable to store device state event";
  static constexpr std::string_view kStoreStateFailed = "unable to change device state in DB";
};

/// One directory of the local file system. Names are relative to it; a name that would leave
/// it (absolute, "..", or through a symbolic link pointing outside) is refused.
class Filesystem {
 public:
  virtual ~Filesystem() = default;
  virtual Status StoreFile(std::string_view name, std::string_view data) = 0;
  virtual Result<std::string> ReadFile(std::string_view name) = 0;
  /// Opened read-only.
  virtual Result<File> GetFile(std::string_view name) = 0;
  /// A file (or, when browsing is allowed, a directory) for the HTTP file server; a missing
  /// name is answered with "index.html".
  virtual Result<File> Open(std::string_view name) = 0;
  virtual Status Remove(std::string_view name) = 0;
};

class SessionStorage {
 public:
  virtual ~SessionStorage() = default;
  /// Stored under its session id until its ExpirationAt; replaces a session with the same id.
  virtual Status AddSession(const types::Session& session) = 0;
  /// None (and no error) for an absent or expired session.
  virtual Result<std::optional<types::Session>> Get(std::string_view session_id) = 0;
  virtual Status RemoveSession(std::string_view session_id) = 0;
  /// Removes one session of the user, if it has any.
  virtual Status RemoveSessionByUserID(std::string_view user_id) = 0;
};

}  // namespace norvane::storage
