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

void Cache::Close() {
  events_.Stop();
}

}  // namespace norvane::storage::cache
