// The alarm reset of one device and the wait for its outcome. The wait holds the calling thread
// (up to kAlarmResetPolls * kAlarmResetPollInterval plus the reads) but no database connection:
// each read takes one from the pool and gives it back.

#include <thread>

#include "api/api_processor.hpp"
#include "api/device_tree.hpp"
#include "api/log_fields.hpp"

namespace norvane::api {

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

ApiResult<types::DevicePtr> ApiProcessor::DeactivateAlarm(const types::Session& session,
                                                          int64_t id) {
  const log::Fields fields{{"device_id", static_cast<long long>(id)}};
  auto device = ReadOneDevice(id);
  if (!device) {
    logger_->Error("unable to get device on alarm deactivate",
                   With(fields, {{"error", device.error()->Error()}}));
    return device;
  }
  if (auto visible = CheckVisible(session, *device); !visible) return Fail(visible.error());
  const types::State before = (*device)->GetLastState();

  if (auto reset = ResetStoredAlarm(id); !reset) {
    logger_->Error("unable to deactivate alarm on device",
                   With(fields, {{"error", reset.error()->Error()}}));
    return Fail(reset.error());
  }
  RestartMonitoring();

  for (int poll = 1; poll <= kAlarmResetPolls; ++poll) {
    std::this_thread::sleep_for(kAlarmResetPollInterval);
    auto current = ReadOneDevice(id);
    if (!current) {
      if (current.error()->Type() == error_types::kDeviceNotFound) {
        logger_->Error("device was removed and not found anymore", fields);
        return Fail(error_types::kDeviceStateNotChanged, "device was removed");
      }
      logger_->Error("unable to get device on alarm state change control",
                     With(fields, {{"error", current.error()->Error()}}));
      continue;
    }
    const types::State state = (*current)->GetLastState();
    if (state == before || state == types::states::kUnknown) continue;
    if (state == types::states::kNormal) return HiddenCopy(*current);
    if (poll == kAlarmResetPolls) {
      return Fail(error_types::kDeviceStateStillNotNormal, "device state is " + state.str());
    }
  }
  return Fail(error_types::kDeviceStateNotChanged, "device state is still " + before.str());
}

}  // namespace norvane::api
