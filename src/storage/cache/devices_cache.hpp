#pragma once

#include <map>
#include <shared_mutex>

#include "log/logger.hpp"
#include "storage/storage.hpp"

namespace norvane::storage::cache {

/// Devices kept in memory in front of a device storage. Writes go to the storage first; the map
/// changes only after the storage accepted them. Devices handed out are the cached objects.
class DevicesCache final : public storage::DeviceStorage {
 public:
  DevicesCache(storage::DeviceStorage& storage, log::LoggerPtr logger);

  Result<types::DevicePtr> GetDevice(int64_t id) override;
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

 private:
  /// Replaces the map with every device of `list`'s trees; the caller holds the write lock.
  void FillLocked(const types::DevicesList& list);
  void Reset();

  storage::DeviceStorage& storage_;
  log::LoggerPtr logger_;
  std::shared_mutex mutex_;
  // nullptr marks an id known to have no device.
  std::map<int64_t, types::DevicePtr> devices_;
  bool get_all_devices_called_ = false;
};

}  // namespace norvane::storage::cache
