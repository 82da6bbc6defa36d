#pragma once

#include <memory>

#include "log/logger.hpp"
#include "storage/cache/devices_cache.hpp"
#include "storage/cache/events_cache.hpp"
#include "storage/cache/segments_cache.hpp"
#include "storage/storage.hpp"

namespace norvane::storage::cache {

/// The storage root with devices and segments kept in memory and event filter values
/// refreshed in the background; plans, commands and users pass straight through. The wrapped
/// root must outlive the cache and is not closed by it.
class Cache final : public Storage {
 public:
  Cache(Storage& persistent, log::LoggerPtr logger);
  /// Starts the filter-value refresher.
  void RunUpdaters();
  /// Stops the refresher and waits for it.
  void Close() override;
  /// The wrapped root's write, then the cached trees take on the new state.
  Status StoreDeviceStateChange(const types::DeviceStateEvent& event) override;
  std::vector<Status> StoreDeviceStateChanges(
      const std::vector<const types::DeviceStateEvent*>& events) override;

  storage::DeviceStorage& DeviceStorage() override { return devices_; }
  storage::EventsStorage& EventsStorage() override { return events_; }
  storage::SegmentsStorage& SegmentsStorage() override { return segments_; }
  storage::PlansStorage& PlansStorage() override { return persistent_.PlansStorage(); }
  storage::CommandsStorage& CommandsStorage() override { return persistent_.CommandsStorage(); }
  storage::UsersStorage& UsersStorage() override { return persistent_.UsersStorage(); }

  /// The events cache, for tests that tune its refresh.
  EventsCache& Events() { return events_; }

 private:
  Storage& persistent_;
  DevicesCache devices_;
  SegmentsCache segments_;
  EventsCache events_;
};

}  // namespace norvane::storage::cache
