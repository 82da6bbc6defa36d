/*
 * Wraps a storage root with caches over its device, segment and event stores. State changes are
 * written to the root first, and only the ones it accepts reach the cached device trees.
 */
#include "storage/cache/cache.hpp"

namespace norvane::storage::cache {

Cache::Cache(Storage& persistent, log::LoggerPtr logger)
    : persistent_(persistent),
      devices_(persistent.DeviceStorage(), logger),
      segments_(persistent.SegmentsStorage(), logger),
      events_(persistent.EventsStorage(), logger) {}

void Cache::RunUpdaters() {
  events_.RunUpdater();
}

Status Cache::StoreDeviceStateChange(const types::DeviceStateEvent& event) {
  if (auto st = persistent_.StoreDeviceStateChange(event); !st) return st;
  devices_.StateStored(event.DeviceID, event.State, event.Message);
  return Ok();
}

std::vector<Status> Cache::StoreDeviceStateChanges(
    const std::vector<const types::DeviceStateEvent*>& events) {
  std::vector<Status> out = persistent_.StoreDeviceStateChanges(events);
  std::vector<DevicesCache::StoredState> stored;
  // Statuses pair with events by index, and the loop stops at the shorter list. A failed write
  // leaves that device's cached trees as they were.
  for (size_t i = 0; i < events.size() && i < out.size(); ++i) {
    if (out[i]) stored.push_back({events[i]->DeviceID, events[i]->State, events[i]->Message});
  }
  devices_.StatesStored(stored);
  return out;
}

void Cache::Close() {
  events_.Stop();
}

}  // namespace norvane::storage::cache
