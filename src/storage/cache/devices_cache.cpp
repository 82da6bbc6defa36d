#include "storage/cache/devices_cache.hpp"

#include <mutex>

namespace norvane::storage::cache {
namespace {

log::Fields WithProcessor(log::Fields fields) {
  fields.emplace_back("processor", "devices_cache");
  return fields;
}

bool TreeHolds(const types::Device& device, int64_t id) {
  if (device.DeviceID() == id) return true;
  for (const auto& sub : device.GetSubDevices()) {
    if (sub && TreeHolds(*sub, id)) return true;
  }
  return false;
}

}  // namespace

DevicesCache::DevicesCache(storage::DeviceStorage& storage, log::LoggerPtr logger)
    : storage_(storage), logger_(logger ? std::move(logger) : log::Discard()) {}

Result<types::DevicePtr> DevicesCache::GetDevice(int64_t id) {
  {
    std::shared_lock lock(mutex_);
    auto it = devices_.find(id);
    if (it != devices_.end() && it->second) {
      logger_->Debug("received from cache", WithProcessor(it->second->Fields()));
      return it->second;
    }
  }
  logger_->Debug("missing in cache", WithProcessor({{"id", static_cast<long long>(id)}}));
  auto device = storage_.GetDevice(id);
  if (!device) return Fail(device.error());
  {
    std::unique_lock lock(mutex_);
    devices_[id] = *device;
  }
  logger_->Debug("set to cache", WithProcessor((*device)->Fields()));
  return device;
}

void DevicesCache::FillLocked(const types::DevicesList& list) {
  devices_.clear();
  std::vector<types::DevicePtr> pending(list.begin(), list.end());
  while (!pending.empty()) {
    auto device = pending.back();
    pending.pop_back();
    if (!device) continue;
    devices_[device->DeviceID()] = device;
    for (auto& sub : device->GetSubDevices()) pending.push_back(sub);
  }
  get_all_devices_called_ = true;
}

Result<types::DevicesList> DevicesCache::GetDevices() {
  std::unique_lock lock(mutex_);
  auto list = storage_.GetDevices();
  if (!list) return Fail(list.error());
  FillLocked(*list);
  return list;
}

void DevicesCache::Reset() {
  std::unique_lock lock(mutex_);
  devices_.clear();
  get_all_devices_called_ = false;
}

Result<types::DevicesList> DevicesCache::GetDevicesBySegment(int64_t segment_id) {
  return storage_.GetDevicesBySegment(segment_id);
}

Result<types::DeviceStates> DevicesCache::GetDevicesStates() {
  return storage_.GetDevicesStates();
}

Status DevicesCache::PutDevice(const types::DevicePtr& device) {
  if (auto ok = storage_.PutDevice(device); !ok) return ok;
  {
    std::unique_lock lock(mutex_);
    devices_[device->DeviceID()] = device;
  }
  logger_->Debug("set to cache", WithProcessor(device->Fields()));
  return Ok();
}

Status DevicesCache::UpdateDeviceSchema(const types::DevicePtr& device, const IDs& removed) {
  if (auto ok = storage_.UpdateDeviceSchema(device, removed); !ok) return ok;
  Reset();
  return Ok();
}

Status DevicesCache::UpdateDeviceState(int64_t id, const types::State& state,
                                       std::string_view description) {
  if (auto ok = storage_.UpdateDeviceState(id, state, description); !ok) return ok;
  // Only the cached trees that hold this device are stale. Dropping every tree made each
  // state change send every monitored tree back to the database on its next poll.
  std::unique_lock lock(mutex_);
  std::erase_if(devices_, [&](const auto& entry) {
    return entry.first == id || (entry.second && TreeHolds(*entry.second, id));
  });
  get_all_devices_called_ = false;
  return Ok();
}

Status DevicesCache::DeactivateAlarm(int64_t id) {
  if (auto ok = storage_.DeactivateAlarm(id); !ok) return ok;
  Reset();
  return Ok();
}

Status DevicesCache::DeleteDevice(int64_t id) {
  if (auto ok = storage_.DeleteDevice(id); !ok) return ok;
  std::unique_lock lock(mutex_);
  devices_.clear();
  get_all_devices_called_ = false;
  auto list = storage_.GetDevices();
  if (!list) return Fail(list.error());
  FillLocked(*list);
  return Ok();
}

Status DevicesCache::DeleteDevicesByIDs(const IDs& ids) {
  if (auto ok = storage_.DeleteDevicesByIDs(ids); !ok) return ok;
  Reset();
  return Ok();
}

Result<bool> DevicesCache::DeviceExists(int64_t id) {
  {
    std::shared_lock lock(mutex_);
    auto it = devices_.find(id);
    if (it != devices_.end()) return it->second != nullptr;
  }
  auto exists = storage_.DeviceExists(id);
  if (!exists) return Fail(exists.error());
  if (!*exists) {
    std::unique_lock lock(mutex_);
    devices_.emplace(id, nullptr);
    logger_->Debug("set missed to cache", WithProcessor({{"id", static_cast<long long>(id)}}));
  }
  return exists;
}

Result<types::DevicePtr> DevicesCache::GetMainParentDeviceByChildID(int64_t child_id) {
  return storage_.GetMainParentDeviceByChildID(child_id);
}

}  // namespace norvane::storage::cache
