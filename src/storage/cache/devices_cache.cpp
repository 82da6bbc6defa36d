#include "storage/cache/devices_cache.hpp"

#include <mutex>
#include <unordered_map>
#include <unordered_set>

namespace norvane::storage::cache {
namespace {

log::Fields WithProcessor(log::Fields fields) {
  fields.emplace_back("processor", "devices_cache");
  return fields;
}

template <class F>
bool AnyInTree(const types::Device& device, const F& check) {
  if (check(device)) return true;
  for (const auto& sub : device.GetSubDevices()) {
    if (sub && AnyInTree(*sub, check)) return true;
  }
  return false;
}

}  // namespace

DevicesCache::DevicesCache(storage::DeviceStorage& storage, log::LoggerPtr logger)
    : storage_(storage), logger_(logger ? std::move(logger) : log::Discard()) {}

bool DevicesCache::UnchangedSinceLocked(uint64_t generation, int64_t id,
                                        const types::Device* device) const {
  if (reset_at_ > generation) return false;
  auto changed = [&](int64_t changed_id) {
    auto it = changed_at_.find(changed_id);
    return it != changed_at_.end() && it->second > generation;
  };
  if (!device) return !changed(id);
  return !AnyInTree(*device, [&](const types::Device& d) { return changed(d.DeviceID()); });
}

Result<types::DevicePtr> DevicesCache::GetDevice(int64_t id) {
  auto read = GetVersionedDevice(id);
  if (!read) return Fail(read.error());
  return std::move(read->Device);
}

uint64_t DevicesCache::DeviceVersion(int64_t id) {
  std::shared_lock lock(mutex_);
  auto it = devices_.find(id);
  return it != devices_.end() && it->second.tree ? it->second.version : 0;
}

void DevicesCache::SetLocked(int64_t id, types::DevicePtr tree) {
  devices_[id] = Entry{std::move(tree), ++last_version_};
}

Result<VersionedDevice> DevicesCache::GetVersionedDevice(int64_t id) {
  Entry cached;
  uint64_t generation = 0;
  {
    std::shared_lock lock(mutex_);
    auto it = devices_.find(id);
    if (it != devices_.end()) cached = it->second;
    generation = generation_;
  }
  if (cached.tree) {
    // Every poll passes here; the fields are built only when someone reads them.
    if (logger_->Enabled(log::Level::kDebug)) {
      logger_->Debug("received from cache", WithProcessor(cached.tree->Fields()));
    }
    // The cached tree is never changed, so it can be copied outside the lock.
    return VersionedDevice{types::CopyTree(*cached.tree), cached.version};
  }

  logger_->Debug("missing in cache", WithProcessor({{"id", static_cast<long long>(id)}}));
  auto device = storage_.GetDevice(id);
  if (!device) return Fail(device.error());
  if (!*device) return VersionedDevice{nullptr, 0};
  types::DevicePtr copy = types::CopyTree(**device);
  uint64_t version = 0;
  {
    std::unique_lock lock(mutex_);
    // A read that a change overtook holds the tree as it was before that change; caching it
    // would serve the old states until the next change of the same tree.
    if (!UnchangedSinceLocked(generation, id, copy.get())) {
      return VersionedDevice{std::move(*device), 0};
    }
    KeepTreeLocked(std::move(copy));
    version = last_version_;
  }
  logger_->Debug("set to cache", WithProcessor((*device)->Fields()));
  return VersionedDevice{std::move(*device), version};
}

void DevicesCache::KeepTreeLocked(types::DevicePtr tree) {
  // The devices below point into the same tree: a device is kept once however many cached
  // trees hold it. The top's version is the last one given, which the miss path answers.
  std::vector<types::DevicePtr> pending{std::move(tree)};
  std::vector<types::DevicePtr> below;
  while (!pending.empty()) {
    auto device = std::move(pending.back());
    pending.pop_back();
    if (!device) continue;
    for (auto& sub : device->GetSubDevices()) {
      if (!sub) continue;
      parent_of_[sub->DeviceID()] = device->DeviceID();
      pending.push_back(sub);
    }
    below.push_back(std::move(device));
  }
  for (auto it = below.rbegin(); it != below.rend(); ++it) SetLocked((*it)->DeviceID(), *it);
}

void DevicesCache::FillLocked(const types::DevicesList& list) {
  devices_.clear();
  parent_of_.clear();
  for (const auto& device : list) {
    if (device) KeepTreeLocked(types::CopyTree(*device));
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

void DevicesCache::ResetLocked() {
  devices_.clear();
  parent_of_.clear();
  get_all_devices_called_ = false;
  reset_at_ = ++generation_;
  changed_at_.clear();
}

void DevicesCache::Reset() {
  std::unique_lock lock(mutex_);
  ResetLocked();
}

Result<types::DevicesList> DevicesCache::GetDevicesBySegment(int64_t segment_id) {
  return storage_.GetDevicesBySegment(segment_id);
}

Result<types::DeviceStates> DevicesCache::GetDevicesStates() {
  return storage_.GetDevicesStates();
}

Status DevicesCache::PutDevice(const types::DevicePtr& device) {
  if (auto ok = storage_.PutDevice(device); !ok) return ok;
  // The caller's tree is not what is stored: the storage keeps the stored state and alarm flag
  // and renames the sub-devices of a top-level device. The next read takes the stored form.
  Reset();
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
  StateStored(id, state, description);
  return Ok();
}

void DevicesCache::StateStored(int64_t id, const types::State& state,
                               std::string_view description) {
  StatesStored({StoredState{id, state, std::string(description)}});
}

void DevicesCache::StatesStored(const std::vector<StoredState>& changes) {
  // The cached trees that hold these devices take on what the storage just wrote. Dropping them
  // sent every changed tree back to the database on its next poll, which under an alarm storm
  // cost more than the changes themselves. Nodes are replaced, never changed in place: a reader
  // may be copying the old tree outside the lock. Only the changed devices and the path above
  // them are copied; every other subtree is shared with the tree it replaces.
  if (changes.empty()) return;
  const TimePoint now = Clock::now();
  std::unordered_map<int64_t, const StoredState*> latest;
  for (const auto& change : changes) latest[change.id] = &change;
  // The replaced trees outlive the pass: `replaced` is keyed by their addresses, which must not
  // come back for a new device while it runs. Declared before the lock, they are let go after it.
  std::vector<types::DevicePtr> retired;

  std::unique_lock lock(mutex_);
  // Only the devices' own entries and their ancestors' hold them; walking up is cheap where a
  // scan of every cached tree per change was not. A key met again ends the walk: its ancestors
  // are already in (and a damaged, cyclic parent chain ends too).
  std::unordered_set<int64_t> keys;
  for (const auto& change : changes) {
    changed_at_[change.id] = ++generation_;
    for (int64_t key = change.id; keys.insert(key).second;) {
      auto up = parent_of_.find(key);
      if (up == parent_of_.end()) break;
      key = up->second;
    }
  }
  // Entries share nodes, so each node is replaced once and every entry that held it gets the
  // same replacement; the trees stay shared after the change.
  std::unordered_map<const types::Device*, types::DevicePtr> replaced;
  auto replace = [&](auto& self, const types::DevicePtr& node) -> types::DevicePtr {
    // A device off every changed path holds no changed device below it.
    if (!node || !keys.contains(node->DeviceID())) return node;
    if (auto done = replaced.find(node.get()); done != replaced.end()) return done->second;
    types::DevicesList subs = node->GetSubDevices();
    bool subs_changed = false;
    for (auto& sub : subs) {
      auto fresh = self(self, sub);
      if (fresh != sub) {
        sub = std::move(fresh);
        subs_changed = true;
      }
    }
    auto found = latest.find(node->DeviceID());
    types::DevicePtr out = node;
    if (subs_changed || found != latest.end()) {
      out = node->Copy();
      if (subs_changed) out->SetSubDevices(std::move(subs));
      if (found != latest.end()) {
        auto& base = out->GetBaseDevice();
        base.LastState = found->second->state;
        base.StateDescription = found->second->description;
        base.AlarmActive = found->second->state.MustBeManuallySwitched();
        base.LastStateTimestamp = now;
      }
    }
    replaced.emplace(node.get(), out);
    return out;
  };
  for (int64_t key : keys) {
    auto it = devices_.find(key);
    if (it == devices_.end() || !it->second.tree) continue;
    auto fresh = replace(replace, it->second.tree);
    if (fresh == it->second.tree) continue;
    retired.push_back(std::move(it->second.tree));
    SetLocked(key, std::move(fresh));
  }
}

Status DevicesCache::DeactivateAlarm(int64_t id) {
  if (auto ok = storage_.DeactivateAlarm(id); !ok) return ok;
  Reset();
  return Ok();
}

Status DevicesCache::DeleteDevice(int64_t id) {
  if (auto ok = storage_.DeleteDevice(id); !ok) return ok;
  std::unique_lock lock(mutex_);
  ResetLocked();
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
  uint64_t generation = 0;
  {
    std::shared_lock lock(mutex_);
    auto it = devices_.find(id);
    if (it != devices_.end()) return it->second.tree != nullptr;
    generation = generation_;
  }
  auto exists = storage_.DeviceExists(id);
  if (!exists) return Fail(exists.error());
  if (!*exists) {
    std::unique_lock lock(mutex_);
    if (!UnchangedSinceLocked(generation, id, nullptr)) return exists;
    devices_.emplace(id, Entry{});
    logger_->Debug("set missed to cache", WithProcessor({{"id", static_cast<long long>(id)}}));
  }
  return exists;
}

Result<types::DevicePtr> DevicesCache::GetMainParentDeviceByChildID(int64_t child_id) {
  return storage_.GetMainParentDeviceByChildID(child_id);
}

}  // namespace norvane::storage::cache
