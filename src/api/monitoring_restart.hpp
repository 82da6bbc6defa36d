#pragma once

#include "log/logger.hpp"
#include "processors/monitoring/controller.hpp"
#include "storage/storage.hpp"

namespace norvane::api {

/// Hands every stored device tree to the monitoring controller (ResetWith), so that it works on
/// the devices as stored now. A failed read is logged and retried after 1 s, 51 attempts in all,
/// then given up silently; never fails the caller. Does nothing without a controller.
void RestartMonitoring(storage::Storage& storage, processors::monitoring::Controller* monitoring,
                       const log::Logger& logger);

}  // namespace norvane::api
