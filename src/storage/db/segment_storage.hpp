/*
 * Declares the PostgreSQL-backed SegmentsStorage; every public method runs its statements through
 * the shared Pool, each under query_timeout_, and the private helpers turn rows into segments and
 * attach their member ids.
 */
#pragma once

#include <memory>

#include "log/logger.hpp"
#include "storage/db/pool.hpp"
#include "storage/storage.hpp"

namespace norvane::storage::db {

/// Segments in the segments table, their members in segment_relation.
class SegmentStorage final : public storage::SegmentsStorage {
 public:
  SegmentStorage(std::shared_ptr<Pool> pool, log::LoggerPtr logger, Duration query_timeout);

  Result<SegmentPtr> GetSegment(int64_t id) override;
  Result<SegmentsList> GetSegments() override;
  Result<SegmentsList> GetSegmentsByDeviceID(int64_t device_id) override;
  Result<types::SegmentStates> GetSegmentsStates() override;
  // Takes a non-const reference because the stored id is written back into segment.ID.
  Status PutSegment(types::Segment& segment) override;
  Status UpdateSegmentState(int64_t id, const types::SegmentState& state) override;
  Status DropRelationWithDevices(int64_t segment_id, const IDs& device_ids) override;
  Status RemoveSegment(int64_t id) override;

 private:
  Result<SegmentPtr> ReadSegment(const Rows& rows, int row) const;
  Result<IDs> GetMembers(int64_t segment_id);
  Result<SegmentsList> ReadAll(const Rows& rows) const;
  Status AttachMembers(SegmentsList& list);

  std::shared_ptr<Pool> pool_;
  log::LoggerPtr logger_;
  Duration query_timeout_;
};

}  // namespace norvane::storage::db
