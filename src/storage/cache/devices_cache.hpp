#pragma once

#include <cstdint>
#include <map>
#include <shared_mutex>
#include <string>
#include <vector>

#include "log/logger.hpp"
#include "storage/storage.hpp"

namespace norvane::storage::cache {

/// Devices kept in memory in front of a device storage. Writes go to the storage first; the map
/// changes only after the storage accepted them. Callers get copies of the cached trees, so a
/// poll that records a state on its tree never changes what another reader holds.
class DevicesCache final : public storage::DeviceStorage {
 public:
  DevicesCache(storage::DeviceStorage& storage, log::LoggerPtr logger);

  Result<types::DevicePtr> GetDevice(int64_t id) override;
  /// Every tree the cache keeps (and each replacement of one) gets a version of its own, never
  /// reused; a tree read past the cache has version 0.
  Result<VersionedDevice> GetVersionedDevice(int64_t id) override;
  uint64_t DeviceVersion(int64_t id) override;
  Result<types::DevicesList> GetDevices() override;
  Result<types::DevicesList> GetDevicesBySegment(int64_t segment_id) override;
  Result<types::DeviceStates> GetDevicesStates() override;
  Status PutDevice(const types::DevicePtr& device) override;
  Status UpdateDeviceSchema(const types::DevicePtr& device, const IDs& removed) override;
  Status UpdateDeviceState(int64_t id, const types::State& state,
                           std::string_view description) override;
  Status DeactivateAlarm(int64_t id) override;
  Status DeleteDevice(int64_t id) override;
  Status DeleteDevicesByIDs(const IDs& ids) override;
  Result<bool> DeviceExists(int64_t id) override;
  Result<types::DevicePtr> GetMainParentDeviceByChildID(int64_t child_id) override;

  /// Takes on a state that was stored past this cache (with the event, in one write): the
  /// cached trees that hold the device show it.
  void StateStored(int64_t id, const types::State& state, std::string_view description);
  struct StoredState {
    int64_t id = 0;
    types::State state;
    std::string description;
  };
  /// The same for several devices at once (in order; a later state of one device wins): the
  /// changed devices and the devices above them are copied once each; every other device stays
  /// shared between the old and the new trees.
  void StatesStored(const std::vector<StoredState>& changes);

 private:
  /// Replaces the map with copies of every device of `list`'s trees; the caller holds the
  /// write lock.
  void FillLocked(const types::DevicesList& list);
  /// Keeps `tree` (the cache's own, never handed out) as the entry of its top and of every
  /// device below it, and notes their parents; the caller holds the write lock.
  void KeepTreeLocked(types::DevicePtr tree);
  /// Empties the map; the caller holds the write lock.
  void ResetLocked();
  void Reset();
  /// Whether a read that began at `generation` may still be cached: no device of `device`'s
  /// tree (or, for a missing device, `id`) changed since; the caller holds the write lock.
  bool UnchangedSinceLocked(uint64_t generation, int64_t id, const types::Device* device) const;

  storage::DeviceStorage& storage_;
  log::LoggerPtr logger_;
  std::shared_mutex mutex_;
  struct Entry {
    // nullptr marks an id known to have no device. Cached trees are never changed in place and
    // never handed out; the entry of a device below a cached tree points into that tree.
    types::DevicePtr tree;
    uint64_t version = 0;
  };
  /// Sets the entry of `id` to `tree` with a new version; the caller holds the write lock.
  void SetLocked(int64_t id, types::DevicePtr tree);

  std::map<int64_t, Entry> devices_;
  // The last version given to an entry; answers built from a tree are reused only while its
  // entry keeps its version.
  uint64_t last_version_ = 0;
  bool get_all_devices_called_ = false;
  // A read outside the lock can end after a change it did not see. Every change counts up
  // `generation_` and notes the generation at which each changed device (or the whole map)
  // went stale; a read is cached only when nothing it holds went stale after it began.
  uint64_t generation_ = 0;
  uint64_t reset_at_ = 0;
  std::map<int64_t, uint64_t> changed_at_;
  // Parent id of every device below the top of a cached tree, to find the entries that hold a
  // device.
  std::map<int64_t, int64_t> parent_of_;
};

}  // namespace norvane::storage::cache
