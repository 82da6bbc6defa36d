#pragma once

#include <any>
#include <cstdint>
#include <string>
#include <string_view>

#include "types/devices/device.hpp"

/// Building and walking device trees of the Q5 kinds in tests.
namespace norvane::devices::kinds_test {

/// A device of kind `type` (through the factory) with id `id`, a parameter record and
/// sub-devices.
types::DevicePtr Make(std::string_view type, int64_t id, const std::any& params,
                      types::DevicesList subs = {});

/// Reads sub-devices from the equipment down the whole tree, as the API's reload does: every
/// level is built with `root` as the main device.
Status Discover(types::Device& root);

/// Gives every device below `root` an id, counting up from `next`, depth first, and points
/// each at its parent, as storing a tree does.
void AssignIds(types::Device& root, int64_t& next);

/// The device below `root` (or root) with this internal address, or nullptr.
types::DevicePtr FindByAddr(const types::DevicePtr& root, std::string_view internal_addr);

/// A controller id not used by another test of this process, so the connector registry never
/// hands one test another test's connector.
int64_t NextControllerId();

}  // namespace norvane::devices::kinds_test
