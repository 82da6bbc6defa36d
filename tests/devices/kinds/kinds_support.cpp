/*
 * Test helpers that build devices through the type factory, run sub-device discovery, number a
 * tree depth first, search it by internal address and hand out controller ids unique within the
 * process.
 */
#include "kinds_support.hpp"

#include "devices/tree_discovery.hpp"

#include <atomic>

#include "devices/factory.hpp"

namespace norvane::devices::kinds_test {

types::DevicePtr Make(std::string_view type, int64_t id, const std::any& params,
                      types::DevicesList subs) {
  types::DevicePtr device = NewDeviceByType(type);
  if (!device) return nullptr;
  // The base record is copied by value here, so the new id reaches the device only through
  // SetBaseDevice.
  types::BaseDevice base = device->GetBaseDevice();
  base.ID = id;
  device->SetBaseDevice(base);
  if (params.has_value()) device->SetParams(params);
  device->SetSubDevices(std::move(subs));
  return device;
}

Status Discover(types::Device& root) {
  return DiscoverSubDevices(root);
}

void AssignIds(types::Device& root, int64_t& next) {
  for (const auto& sub : root.GetSubDevices()) {
    types::BaseDevice& base = sub->GetBaseDevice();
    // Preorder numbering: with next = 5 and subs A (holding C) then B, A gets 5, C gets 6 and B
    // gets 7.
    base.ID = next++;
    base.ParentDeviceID = root.DeviceID();
    AssignIds(*sub, next);
  }
}

types::DevicePtr FindByAddr(const types::DevicePtr& root, std::string_view internal_addr) {
  if (root->GetBaseDevice().DeviceInternalAddr == internal_addr) return root;
  for (const auto& sub : root->GetSubDevices()) {
    if (auto found = FindByAddr(sub, internal_addr)) return found;
  }
  return nullptr;
}

int64_t NextControllerId() {
  static std::atomic<int64_t> next{70000};
  return next++;
}

}  // namespace norvane::devices::kinds_test
