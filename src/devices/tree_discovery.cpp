/*
 * Walks the tree depth-first: each device uploads its children against the root, which are
 * finished before being attached. The first failure stops the walk.
 */
#include "devices/tree_discovery.hpp"

namespace norvane::devices {
namespace {

Status DiscoverBelow(types::Device& device, const types::Device& root) {
  if (!device.SupportSubDevices()) return Ok();
  auto subs = device.UploadSubDevices(&root);
  if (!subs) return Fail(subs.error());
  for (const auto& sub : *subs) {
    if (auto st = DiscoverBelow(*sub, root); !st) return st;
  }
  device.SetSubDevices(std::move(*subs));
  return Ok();
}

}  // namespace

Status DiscoverSubDevices(types::Device& root) {
  return DiscoverBelow(root, root);
}

}  // namespace norvane::devices
