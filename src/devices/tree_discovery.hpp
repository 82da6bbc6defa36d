#pragma once

#include "types/devices/device.hpp"
#include "util/error.hpp"

namespace norvane::devices {

/// Builds the whole sub-device tree below `root` from the equipment, level by level, with
/// `root` as the main device of every level. `root` keeps its old sub-devices on failure.
Status DiscoverSubDevices(types::Device& root);

}  // namespace norvane::devices
