/*
 * Forwards every event call to the wrapped storage except the filter values, which come from a
 * shared copy that a background thread renews. RunUpdater starts the thread, Refresh swaps in a
 * new copy under the write lock, and Stop ends the thread; the destructor also calls Stop. A
 * failed refresh keeps the previous copy.
 */
#include "storage/cache/events_cache.hpp"

namespace norvane::storage::cache {

EventsCache::EventsCache(storage::EventsStorage& storage, log::LoggerPtr logger,
                         Duration first_refresh, Duration interval)
    : storage_(storage),
      logger_(logger ? std::move(logger) : log::Discard()),
      first_refresh_(first_refresh),
      interval_(interval) {}

EventsCache::~EventsCache() {
  Stop();
}

Status EventsCache::AddDeviceStateEvent(const types::DeviceStateEvent& event) {
  return storage_.AddDeviceStateEvent(event);
}

Status EventsCache::AddSegmentStateEvent(const types::SegmentEvent& event) {
  return storage_.AddSegmentStateEvent(event);
}

Result<EventPtr> EventsCache::GetEventByID(int64_t id) {
  return storage_.GetEventByID(id);
}

Result<EventsPage> EventsCache::GetEventsByFilter(types::GetEventsRequest& request) {
  return storage_.GetEventsByFilter(request);
}

Result<EventsList> EventsCache::GetEventsByTypesAndTimeRange(
    int64_t begin, int64_t end, const std::vector<std::string>& event_types) {
  return storage_.GetEventsByTypesAndTimeRange(begin, end, event_types);
}

Result<std::shared_ptr<const types::FilterValues>> EventsCache::GetUniqueFilterValues() {
  std::shared_lock lock(values_mutex_);
  return values_;
}

Status EventsCache::RemoveEventByID(int64_t id) {
  return storage_.RemoveEventByID(id);
}

Status EventsCache::SetEventProcessed(int64_t id) {
  return storage_.SetEventProcessed(id);
}

void EventsCache::Refresh() {
  auto values = storage_.GetUniqueFilterValues();
  if (!values) {
    logger_->Error("unable to update filter values in cache", {{"error", values.error()}});
    return;
  }
  std::unique_lock lock(values_mutex_);
  values_ = std::move(*values);
}

void EventsCache::RunUpdater() {
  std::lock_guard lock(stop_mutex_);
  // A second call while the thread runs, or any call after Stop, starts nothing. Because stopping_
  // stays set, the refresher cannot be restarted.
  if (refresher_.joinable() || stopping_) return;
  refresher_ = std::thread([this] {
    Duration wait = first_refresh_;
    std::unique_lock lock(stop_mutex_);
    // wait_for returns true once stopping_ is set, which ends the loop. The lock is released
    // during Refresh, so Stop can set the flag without waiting for a storage read.
    while (!stop_signal_.wait_for(lock, wait, [this] { return stopping_; })) {
      lock.unlock();
      Refresh();
      lock.lock();
      wait = interval_;
    }
  });
}

void EventsCache::Stop() {
  std::thread refresher;
  {
    std::lock_guard lock(stop_mutex_);
    stopping_ = true;
    // The thread is taken out under the lock and joined after releasing it, because the refresher
    // needs stop_mutex_ to return from wait_for.
    refresher.swap(refresher_);
  }
  stop_signal_.notify_all();
  if (refresher.joinable()) refresher.join();
}

}  // namespace norvane::storage::cache
