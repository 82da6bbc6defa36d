// The alarm reset of one device and the wait for its outcome. The reset is made at once; the
// wait is a series of polls, each a single read that takes a pooled connection and gives it
// back, so that a waiting reset holds nothing between its polls.

#include "api/api_processor.hpp"
#include "api/device_tree.hpp"
#include "api/log_fields.hpp"

namespace norvane::api {

// Logs at Warn before writing. A failed deactivation becomes kStorageError carrying the storage
// message, and success is the empty status.
ApiStatus ApiProcessor::ResetStoredAlarm(int64_t id) {
  const log::Fields fields{{"device_id", static_cast<long long>(id)}};
  logger_->Warn("resetting state", fields);
  if (auto reset = storage_->DeviceStorage().DeactivateAlarm(id); !reset) {
    logger_->Error("Couldn't deactivate alarm", With(fields, {{"error", reset.error()}}));
    return Fail(error_types::kStorageError, reset.error().Message());
  }
  logger_->Info("alarms deactivated", fields);
  return {};
}

ApiResult<AlarmResetPoll<types::DevicePtr>> ApiProcessor::BeginDeactivateAlarm(
    const types::Session& session, int64_t id) {
  const log::Fields fields{{"device_id", static_cast<long long>(id)}};
  auto device = ReadOneDevice(id);
  if (!device) {
    logger_->Error("unable to get device on alarm deactivate",
                   With(fields, {{"error", device.error()->Error()}}));
    return Fail(device.error());
  }
  if (auto visible = CheckVisible(session, *device); !visible) return Fail(visible.error());
  // Taken before the reset so that every later poll compares against the state the device had when
  // the call came in.
  const types::State before = (*device)->GetLastState();

  if (auto reset = ResetStoredAlarm(id); !reset) {
    logger_->Error("unable to deactivate alarm on device",
                   With(fields, {{"error", reset.error()->Error()}}));
    return Fail(reset.error());
  }
  // Called after a successful reset so that the polls read device states produced by a monitoring
  // run that began after the reset.
  RestartMonitoring();

  // The closure captures this, so it must not be called after the processor is gone. poll counts
  // calls across invocations, and each call does exactly one device read.
  return [this, id, fields, before,
          poll = 0]() mutable -> std::optional<ApiResult<types::DevicePtr>> {
    ++poll;
    auto current = ReadOneDevice(id);
    if (!current) {
      // A removed device ends the wait at once. Any other read error is only logged, and that poll
      // still counts toward the limit.
      if (current.error()->Type() == error_types::kDeviceNotFound) {
        logger_->Error("device was removed and not found anymore", fields);
        return Fail(error_types::kDeviceStateNotChanged, "device was removed");
      }
      logger_->Error("unable to get device on alarm state change control",
                     With(fields, {{"error", current.error()->Error()}}));
    } else {
      const types::State state = (*current)->GetLastState();
      // The reset puts states back to "unknown", so unknown is not counted as a change.
      const bool changed = state != before && state != types::states::kUnknown;
      if (changed && state == types::states::kNormal) return Hidden(std::move(*current));
      // Suppose kAlarmResetPolls is 3 and the device shows a new non-normal state on poll 1. Polls
      // 1 and 2 return nullopt and keep waiting, and poll 3 fails with kDeviceStateStillNotNormal.
      if (changed && poll >= kAlarmResetPolls) {
        return Fail(error_types::kDeviceStateStillNotNormal, "device state is " + state.str());
      }
    }
    // nullopt means "ask again"; WaitForAlarmReset sleeps and calls the closure once more. At the
    // limit with no change, the call fails with kDeviceStateNotChanged.
    if (poll < kAlarmResetPolls) return std::nullopt;
    return Fail(error_types::kDeviceStateNotChanged, "device state is still " + before.str());
  };
}

// Blocks the calling thread for up to kAlarmResetPolls polls, sleeping kAlarmResetPollInterval
// before each one. Errors from the begin step are returned without any waiting.
ApiResult<types::DevicePtr> ApiProcessor::DeactivateAlarm(const types::Session& session,
                                                          int64_t id) {
  auto poll = BeginDeactivateAlarm(session, id);
  if (!poll) return Fail(poll.error());
  return WaitForAlarmReset(*poll);
}

}  // namespace norvane::api
