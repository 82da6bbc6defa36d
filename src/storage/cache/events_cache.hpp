#pragma once

#include <condition_variable>
#include <mutex>
#include <shared_mutex>
#include <thread>

#include "log/logger.hpp"
#include "storage/storage.hpp"

namespace norvane::storage::cache {

/// Passes events through to the storage and serves the filter values from a copy that a
/// background refresher renews.
class EventsCache final : public storage::EventsStorage {
 public:
  static constexpr Duration kFirstRefresh = std::chrono::milliseconds(500);
  static constexpr Duration kRefreshInterval = std::chrono::seconds(60);

  EventsCache(storage::EventsStorage& storage, log::LoggerPtr logger,
              Duration first_refresh = kFirstRefresh, Duration interval = kRefreshInterval);
  ~EventsCache() override;

  Status AddDeviceStateEvent(const types::DeviceStateEvent& event) override;
  Status AddSegmentStateEvent(const types::SegmentEvent& event) override;
  Result<EventPtr> GetEventByID(int64_t id) override;
  Result<EventsPage> GetEventsByFilter(types::GetEventsRequest& request) override;
  Result<EventsList> GetEventsByTypesAndTimeRange(
      int64_t begin, int64_t end, const std::vector<std::string>& event_types) override;
  /// The cached copy; nullptr (and no error) before the first refresh.
  Result<std::shared_ptr<const types::FilterValues>> GetUniqueFilterValues() override;
  Status RemoveEventByID(int64_t id) override;
  Status SetEventProcessed(int64_t id) override;

  /// Starts the refresher: first after `first_refresh`, then `interval` after each refresh.
  void RunUpdater();
  /// Stops the refresher and waits until it has ended; at once when none runs.
  void Stop();

 private:
  void Refresh();

  storage::EventsStorage& storage_;
  log::LoggerPtr logger_;
  const Duration first_refresh_;
  const Duration interval_;
  std::shared_mutex values_mutex_;
  std::shared_ptr<const types::FilterValues> values_;
  std::mutex stop_mutex_;
  std::condition_variable stop_signal_;
  bool stopping_ = false;
  std::thread refresher_;
};

}  // namespace norvane::storage::cache
