/*
 * Whole-tree helpers for device operations: copying, depth-first visiting, password blanking and
 * merging discovered sub-devices into a stored tree. Merging matches devices by DeviceKey. Both
 * trees are first indexed flat by key. Removed stored ids are then collected against the
 * discovered index. Last, MergeLevel walks the discovered tree, putting in each stored device that
 * matches by key and Compare and recursing into its discovered branch.
 */
#include "api/device_tree.hpp"

#include <unordered_map>

namespace norvane::api {
namespace {

using KeyIndex = std::unordered_map<std::string, types::DevicePtr>;

/// Every device below the listed ones by key; of devices that share a key the later one wins.
void IndexByKey(const types::DevicesList& list, KeyIndex& index) {
  for (const auto& device : list) {
    if (!device) continue;
    // insert_or_assign lets the later device win on a key clash: of two devices keyed "a:x", the
    // one met later in depth-first order stays indexed.
    index.insert_or_assign(DeviceKey(*device), device);
    IndexByKey(device->GetSubDevices(), index);
  }
}

types::DevicesList MergeLevel(const types::DevicesList& discovered, const KeyIndex& stored,
                              const log::Logger& logger) {
  types::DevicesList merged;
  for (const auto& found : discovered) {
    if (!found) continue;
    // The lookup spans the whole stored tree, not just this level, so a device discovered under
    // another parent still matches its stored record.
    auto match = stored.find(DeviceKey(*found));
    if (match != stored.end() && match->second->Compare(*found)) {
      // The stored record keeps its id and settings; only its branch is merged further down.
      match->second->SetSubDevices(MergeLevel(found->GetSubDevices(), stored, logger));
      merged.push_back(match->second);
      continue;
    }
    logger.Debug(match == stored.end() ? "device not found in old by key. Continue by subdevices"
                                       : "device is not the same with old. Continue by subdevices",
                 {{"key", DeviceKey(*found)}});
    // The discovered device is kept with its discovered branch as it is; no stored record below it
    // is put in its place.
    merged.push_back(found);
  }
  return merged;
}

void CollectRemoved(const types::DevicesList& list, const KeyIndex& discovered,
                    std::vector<int64_t>& removed) {
  for (const auto& device : list) {
    if (!device) continue;
    if (!discovered.contains(DeviceKey(*device))) removed.push_back(device->DeviceID());
    CollectRemoved(device->GetSubDevices(), discovered, removed);
  }
}

}  // namespace

types::DevicePtr CopyTree(const types::DevicePtr& device) {
  // types::CopyTree takes a device reference, so a null pointer is turned into nullptr here.
  return device ? types::CopyTree(*device) : nullptr;
}

void WalkTree(const types::DevicePtr& device, const std::function<void(types::Device&)>& visit) {
  if (!device) return;
  visit(*device);
  for (const auto& sub : device->GetSubDevices()) WalkTree(sub, visit);
}

types::DevicePtr HiddenCopy(const types::DevicePtr& device) {
  auto copy = CopyTree(device);
  WalkTree(copy, [](types::Device& d) { d.HideConfidentialData(); });
  return copy;
}

types::DevicePtr Hidden(types::DevicePtr device) {
  WalkTree(device, [](types::Device& d) { d.HideConfidentialData(); });
  return device;
}

types::DevicePtr AnswerCopy(const types::DevicePtr& device) {
  auto copy = CopyTree(device);
  WalkTree(copy, [](types::Device& d) { (void)d.FetchStatus(); });
  WalkTree(copy, [](types::Device& d) { d.HideConfidentialData(); });
  return copy;
}

std::string DeviceKey(const types::Device& device) {
  return device.GetInternalAddrWithoutID() + ":" + device.Type();
}

MergedSubDevices MergeSubDevices(const types::Device& stored, const types::DevicesList& discovered,
                                 const log::Logger& logger) {
  KeyIndex stored_index;
  KeyIndex discovered_index;
  IndexByKey(stored.GetSubDevices(), stored_index);
  IndexByKey(discovered, discovered_index);
  MergedSubDevices out;
  // Collected before merging: merging gives the kept stored devices new sub-device lists.
  CollectRemoved(stored.GetSubDevices(), discovered_index, out.Removed);
  out.SubDevices = MergeLevel(discovered, stored_index, logger);
  return out;
}

}  // namespace norvane::api
