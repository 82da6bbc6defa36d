#pragma once

#include <map>
#include <shared_mutex>

#include "log/logger.hpp"
#include "storage/storage.hpp"

namespace norvane::storage::cache {

/// Segments kept in memory in front of a segment storage. Writes go to the storage first.
class SegmentsCache final : public storage::SegmentsStorage {
 public:
  SegmentsCache(storage::SegmentsStorage& storage, log::LoggerPtr logger);

  Result<SegmentPtr> GetSegment(int64_t id) override;
  Result<SegmentsList> GetSegments() override;
  Result<SegmentsList> GetSegmentsByDeviceID(int64_t device_id) override;
  Result<types::SegmentStates> GetSegmentsStates() override;
  Status PutSegment(types::Segment& segment) override;
  Status UpdateSegmentState(int64_t id, const types::SegmentState& state) override;
  Status DropRelationWithDevices(int64_t segment_id, const IDs& device_ids) override;
  Status RemoveSegment(int64_t id) override;

 private:
  void Store(int64_t id, const SegmentPtr& segment);

  storage::SegmentsStorage& storage_;
  log::LoggerPtr logger_;
  std::shared_mutex mutex_;
  // nullptr is an empty entry: the storage had no such segment when it was read back.
  std::map<int64_t, SegmentPtr> segments_;
  bool get_all_segments_called_ = false;
};

}  // namespace norvane::storage::cache
