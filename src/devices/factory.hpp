#pragma once

#include <string_view>

#include "types/devices/device.hpp"

namespace norvane::devices {

/// An empty device of the kind named by `type` (exact, case-sensitive), or nullptr for any other
/// word. The common record's Type is preset; no parameter record is created.
types::DevicePtr NewDeviceByType(std::string_view type);

}  // namespace norvane::devices
