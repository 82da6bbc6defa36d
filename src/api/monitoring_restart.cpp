/*
 * Reloads the stored devices into the monitoring controller, retrying a failed read once a second.
 */
#include "api/monitoring_restart.hpp"

#include <chrono>
#include <thread>

namespace norvane::api {
namespace {

constexpr int kRestartAttempts = 51;
constexpr auto kRestartRetryDelay = std::chrono::seconds(1);

}  // namespace

void RestartMonitoring(storage::Storage& storage, processors::monitoring::Controller* monitoring,
                       const log::Logger& logger) {
  if (!monitoring) return;
  for (int attempt = 1; attempt <= kRestartAttempts; ++attempt) {
    // Each attempt reads the list anew, so a later success hands over the devices as stored at
    // that moment.
    auto devices = storage.DeviceStorage().GetDevices();
    if (devices) {
      monitoring->ResetWith(*devices);
      return;
    }
    logger.Error("unable to relaunch monitoring",
                 {{"error", devices.error()}, {"attempt", attempt}});
    // There is no wait after the last attempt, so giving up costs at most 50 s of sleep.
    if (attempt < kRestartAttempts) std::this_thread::sleep_for(kRestartRetryDelay);
  }
}

}  // namespace norvane::api
