/*
 * Keeps segments in a map in front of a segments storage. A read miss fills the map, GetSegments
 * loads the whole list once and serves the map after that, and writes go to the storage first and
 * touch the map only on success. Readers always get copies, and a state change replaces the entry
 * with a new record.
 */
#include "storage/cache/segments_cache.hpp"

#include <mutex>

namespace norvane::storage::cache {
namespace {

log::Fields WithProcessor(log::Fields fields) {
  fields.emplace_back("processor", "segments_cache");
  return fields;
}

/// Callers change the records they get (the segment processor notes a new state on them), so
/// the cache never hands out its own.
SegmentPtr Detached(const SegmentPtr& segment) {
  return segment ? std::make_shared<types::Segment>(*segment) : nullptr;
}

log::Fields IdField(int64_t id) {
  return WithProcessor({{"id", static_cast<long long>(id)}});
}

}  // namespace

SegmentsCache::SegmentsCache(storage::SegmentsStorage& storage, log::LoggerPtr logger)
    : storage_(storage), logger_(logger ? std::move(logger) : log::Discard()) {}

void SegmentsCache::Store(int64_t id, const SegmentPtr& segment) {
  {
    std::unique_lock lock(mutex_);
    // A null segment is stored as is; GetSegment treats a null entry as a miss and reads the
    // storage again.
    segments_[id] = segment;
  }
  if (segment) {
    logger_->Debug("set to cache", WithProcessor(segment->LogFields()));
  } else {
    logger_->Debug("set empty to cache", IdField(id));
  }
}

Result<SegmentPtr> SegmentsCache::GetSegment(int64_t id) {
  {
    std::shared_lock lock(mutex_);
    auto it = segments_.find(id);
    if (it != segments_.end() && it->second) {
      logger_->Debug("received from cache", WithProcessor(it->second->LogFields()));
      return Detached(it->second);
    }
  }
  logger_->Debug("missing in cache", IdField(id));
  auto segment = storage_.GetSegment(id);
  if (!segment) return Fail(segment.error());
  // An absent segment is not cached, so every lookup of that id goes to the storage.
  if (!*segment) return SegmentPtr{};
  // The map keeps its own copy while the caller gets the record the storage returned, so changes
  // on either side do not reach the other.
  Store(id, Detached(*segment));
  return segment;
}

Result<SegmentsList> SegmentsCache::GetSegments() {
  // The write lock is held across the storage read, so two first calls cannot both load the list.
  // Segments cached later by GetSegment or PutSegment also appear in the list.
  std::unique_lock lock(mutex_);
  if (get_all_segments_called_) {
    SegmentsList list;
    for (const auto& [id, segment] : segments_) {
      if (segment) list.push_back(Detached(segment));
    }
    return list;
  }
  auto list = storage_.GetSegments();
  if (!list) return Fail(list.error());
  get_all_segments_called_ = true;
  for (const auto& segment : *list) segments_[segment->ID] = Detached(segment);
  return list;
}

Result<SegmentsList> SegmentsCache::GetSegmentsByDeviceID(int64_t device_id) {
  return storage_.GetSegmentsByDeviceID(device_id);
}

Result<types::SegmentStates> SegmentsCache::GetSegmentsStates() {
  return storage_.GetSegmentsStates();
}

Status SegmentsCache::PutSegment(types::Segment& segment) {
  if (auto ok = storage_.PutSegment(segment); !ok) return ok;
  // The stored form is read back instead of caching `segment`, so the entry matches what the
  // storage kept.
  auto stored = storage_.GetSegment(segment.ID);
  if (!stored) return Fail(stored.error());
  Store(segment.ID, *stored);
  return Ok();
}

Status SegmentsCache::UpdateSegmentState(int64_t id, const types::SegmentState& state) {
  if (auto ok = storage_.UpdateSegmentState(id, state); !ok) return ok;
  // On a miss this reads the storage and caches that record first. The copy below then sets the
  // state and the local time.
  auto cached = GetSegment(id);
  if (!cached) return Fail(cached.error());
  if (!*cached) return Ok();
  // Callers may hold the cached object, so the entry is replaced by a copy carrying the new
  // state instead of changing it in place; keeping the old one would show a stale state.
  auto updated = std::make_shared<types::Segment>(**cached);
  updated->State = state;
  updated->LastStateTimestamp = Clock::now();
  Store(id, updated);
  return Ok();
}

Status SegmentsCache::DropRelationWithDevices(int64_t segment_id, const IDs& device_ids) {
  if (auto ok = storage_.DropRelationWithDevices(segment_id, device_ids); !ok) return ok;
  // Once the full list has been loaded, GetSegments answers from the map without reading the
  // storage, so only the first such call fills the map.
  if (auto all = GetSegments(); !all) return Fail(all.error());
  return Ok();
}

Status SegmentsCache::RemoveSegment(int64_t id) {
  if (auto ok = storage_.RemoveSegment(id); !ok) return ok;
  {
    std::unique_lock lock(mutex_);
    segments_.erase(id);
  }
  logger_->Debug("deleted from cache", IdField(id));
  return Ok();
}

}  // namespace norvane::storage::cache
