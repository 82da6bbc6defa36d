#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "log/logger.hpp"
#include "types/devices/device.hpp"

/// Whole-tree routines of the device operations. Devices read from storage may be the cache's
/// own objects, so everything that changes a tree works on a CopyTree first.
namespace norvane::api {

/// A copy of the whole tree that shares no device and no common record with `device`.
types::DevicePtr CopyTree(const types::DevicePtr& device);

/// Calls `visit` on the device and then on each sub-device's tree in order (depth first).
void WalkTree(const types::DevicePtr& device, const std::function<void(types::Device&)>& visit);

/// A copy of the tree with every password blanked, the form an answer carries.
types::DevicePtr HiddenCopy(const types::DevicePtr& device);
/// `device` itself with every password of its tree blanked: for a tree the caller owns and
/// shares with nothing (a tree read from storage is such), it saves HiddenCopy's copy.
types::DevicePtr Hidden(types::DevicePtr device);

/// A copy of the tree with every status refreshed and then every password blanked (the status is
/// read with the credentials); nullptr for nullptr.
types::DevicePtr AnswerCopy(const types::DevicePtr& device);

/// What identifies a device when discovered sub-devices meet stored ones: its internal address
/// without the controller id, a colon and its device type.
std::string DeviceKey(const types::Device& device);

/// The discovered sub-devices of one device merged with the stored ones.
struct MergedSubDevices {
  /// The discovered list where a stored device of the same key that compares equal takes the
  /// place of the discovered one, with its own sub-devices merged the same way; any other
  /// discovered device is kept with its discovered sub-tree as it is.
  types::DevicesList SubDevices;
  /// The stored devices whose key was not discovered anywhere in the tree, in tree order.
  std::vector<int64_t> Removed;
};

/// Merges `discovered` (the new sub-devices of `stored`'s device, with their trees) into the
/// sub-device tree of `stored`. The stored devices it keeps are moved into the result and get
/// new sub-device lists, so `stored` must be a tree of the caller's own (CopyTree). Each
/// discovered device kept as discovered is noted at debug level.
MergedSubDevices MergeSubDevices(const types::Device& stored, const types::DevicesList& discovered,
                                 const log::Logger& logger);

}  // namespace norvane::api
