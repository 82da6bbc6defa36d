/*
 * Maps segments between the segments table and types::Segment, with each segment's member device
 * ids kept in segment_relation. Reads select the fixed columns of kSelect, turn rows into Segments
 * through ReadSegment (ReadAll for lists), then fill DeviceIDs with one GetMembers query per
 * segment. Every statement goes through the shared pool on its own under query_timeout_, never
 * inside a transaction, so an operation of several statements, such as PutSegment, can stop
 * partway with its first statement already applied. QueryLog scopes time only the main statement
 * of an operation.
 */
#include "storage/db/segment_storage.hpp"

#include "storage/db/query_log.hpp"

namespace norvane::storage::db {
namespace {

// The column order fixes the indexes ReadSegment reads: 0 id, 1 name, 2 descr, 3 last_state, 4
// created, 5 updated, 6 last_state_ts. Callers append their WHERE clause directly after it.
constexpr std::string_view kSelect =
    "SELECT s.id, s.segment_name, s.descr, s.last_state, s.created, s.updated, s.last_state_ts "
    "FROM segments s";

// Joins the head, the decimal id and the tail; ("couldn't put segment ", 7, " relations") gives
// "couldn't put segment 7 relations".
std::string SegmentContext(std::string_view format_head, int64_t id, std::string_view tail = "") {
  return std::string(format_head) + std::to_string(id) + std::string(tail);
}

}  // namespace

SegmentStorage::SegmentStorage(std::shared_ptr<Pool> pool, log::LoggerPtr logger,
                               Duration query_timeout)
    : pool_(std::move(pool)),
      logger_(logger ? std::move(logger) : log::Discard()),
      query_timeout_(query_timeout) {}

// Only the first four columns must be non-NULL; a NULL timestamp reads as TimePoint{}. A non-NULL
// column of an unexpected type passes this check and falls back to 0 or an empty string.
Result<SegmentPtr> SegmentStorage::ReadSegment(const Rows& rows, int row) const {
  static constexpr std::pair<int, std::string_view> kRequired[] = {
      {0, "incorrect value for id"},
      {1, "incorrect value for segment_name"},
      {2, "incorrect value for descr"},
      {3, "incorrect value for last_state"},
  };
  for (const auto& [column, message] : kRequired) {
    if (rows.IsNull(row, column)) return Fail(std::string(message));
  }
  auto segment = std::make_shared<types::Segment>();
  segment->ID = rows.Int(row, 0).value_or(0);
  segment->Name = rows.Text(row, 1).value_or("");
  segment->Description = rows.Text(row, 2).value_or("");
  segment->State = rows.Text(row, 3).value_or("");
  segment->CreatedTimestamp = rows.Time(row, 4).value_or(TimePoint{});
  segment->LastUpdatedTimestamp = rows.Time(row, 5).value_or(TimePoint{});
  segment->LastStateTimestamp = rows.Time(row, 6).value_or(TimePoint{});
  return segment;
}

// The first NULL or non-integer device_id fails the whole lookup instead of being skipped; a
// segment without relations yields an empty list.
Result<IDs> SegmentStorage::GetMembers(int64_t segment_id) {
  auto rows = pool_->Query("SELECT device_id from segment_relation WHERE segment_id = $1",
                           {segment_id}, query_timeout_);
  if (!rows) return Wrap("unable to get devices list", rows.error());
  IDs ids;
  for (int i = 0; i < rows->Size(); ++i) {
    auto id = rows->Int(i, 0);
    if (!id) return Wrap("unable to scan devices list", Error("invalid device_id"));
    ids.push_back(*id);
  }
  return ids;
}

// One row rejected by ReadSegment fails the entire list.
Result<SegmentsList> SegmentStorage::ReadAll(const Rows& rows) const {
  SegmentsList list;
  for (int i = 0; i < rows.Size(); ++i) {
    auto segment = ReadSegment(rows, i);
    if (!segment) return Fail(segment.error());
    list.push_back(std::move(*segment));
  }
  return list;
}

// On a failure, segments earlier in the list already have DeviceIDs set and later ones are left
// untouched.
Status SegmentStorage::AttachMembers(SegmentsList& list) {
  for (auto& segment : list) {
    auto members = GetMembers(segment->ID);
    if (!members) {
      return Wrap(SegmentContext("unable to get devices for segment ", segment->ID),
                  members.error());
    }
    segment->DeviceIDs = std::move(*members);
  }
  return Ok();
}

Result<SegmentPtr> SegmentStorage::GetSegment(int64_t id) {
  SegmentPtr segment;
  {
    // The enclosing block ends the log before the member lookup, so the logged duration covers
    // only the main select.
    QueryLog q(*logger_, "get_segment_by_id");
    auto rows = pool_->Query(std::string(kSelect) + " WHERE id = $1", {id}, query_timeout_);
    if (!rows) return Wrap(SegmentContext("couldn't get segment with id ", id), rows.error());
    // A missing segment is not an error: the caller gets a null pointer and must check it.
    if (rows->Size() == 0) return SegmentPtr{};
    auto read = ReadSegment(*rows, 0);
    if (!read) return Wrap(SegmentContext("couldn't get segment with id ", id), read.error());
    segment = std::move(*read);
  }
  auto members = GetMembers(id);
  if (!members)
    return Wrap(SegmentContext("unable to get devices for segment ", id), members.error());
  segment->DeviceIDs = std::move(*members);
  return segment;
}

Result<SegmentsList> SegmentStorage::GetSegments() {
  // Declared outside the block so the QueryLog ends when the query returns, before rows are
  // converted and members attached.
  Result<Rows> rows = Rows{};
  {
    QueryLog q(*logger_, "get_all_segments");
    rows = pool_->Query(kSelect, {}, query_timeout_);
  }
  if (!rows) return Wrap("couldn't get all segments", rows.error());
  auto list = ReadAll(*rows);
  if (!list) return Wrap("couldn't get all segments", list.error());
  if (auto ok = AttachMembers(*list); !ok) return Fail(ok.error());
  return list;
}

Result<SegmentsList> SegmentStorage::GetSegmentsByDeviceID(int64_t device_id) {
  auto rows = pool_->Query(std::string(kSelect) +
                               " WHERE s.id IN (SELECT segment_id FROM segment_relation "
                               "WHERE device_id = $1)",
                           {device_id}, query_timeout_);
  if (!rows) return Wrap("couldn't get segments by device", rows.error());
  auto list = ReadAll(*rows);
  if (!list) return Wrap("couldn't get segments by device", list.error());
  if (auto ok = AttachMembers(*list); !ok) return Fail(ok.error());
  return list;
}

Result<types::SegmentStates> SegmentStorage::GetSegmentsStates() {
  QueryLog q(*logger_, "get_seegments_states");
  auto rows = pool_->Query("SELECT id, last_state FROM segments", {}, query_timeout_);
  if (!rows) return Wrap("unable to get states from storage", rows.error());
  types::SegmentStates states;
  for (int i = 0; i < rows->Size(); ++i) {
    auto id = rows->Int(i, 0);
    auto state = rows->Text(i, 1);
    if (!id || !state) {
      return Wrap("unable to get states from storage", Error("invalid segment fields"));
    }
    states.emplace(*id, *state);
  }
  return states;
}

Status SegmentStorage::PutSegment(types::Segment& segment) {
  {
    QueryLog q(*logger_, "put_segment");
    Result<Rows> rows = Rows{};
    // A non-zero ID means upsert: an existing row gets the new name, description and updated time
    // but keeps its last_state, so only a newly inserted row starts in the unknown state. A zero
    // ID lets the server assign one.
    if (segment.ID != 0) {
      rows = pool_->Query(
          "INSERT INTO segments (id, segment_name, descr, last_state, updated) "
          "VALUES ($1, $2, $3, $4, now()) ON CONFLICT (id) DO UPDATE SET "
          "segment_name = EXCLUDED.segment_name, descr = EXCLUDED.descr, "
          "updated = EXCLUDED.updated, last_state = segments.last_state RETURNING id",
          {segment.ID, segment.Name, segment.Description,
           std::string(types::segment_states::kUnknown)},
          query_timeout_);
    } else {
      rows = pool_->Query(
          "INSERT INTO segments (segment_name, descr, last_state, created) "
          "VALUES ($1, $2, $3, now()) RETURNING id",
          {segment.Name, segment.Description, std::string(types::segment_states::kUnknown)},
          query_timeout_);
    }
    if (!rows)
      return Wrap(SegmentContext("couldn't put segment with id ", segment.ID), rows.error());
    // Writes the RETURNING id back into the caller's segment, so the relation insert below and the
    // caller both see a new segment's assigned id.
    segment.ID = rows->Int(0, 0).value_or(segment.ID);
  }
  // Members are only added here, never removed; DropRelationWithDevices removes them. If the
  // insert below fails, the segment row stays written.
  if (segment.DeviceIDs.empty()) return Ok();
  // Every member id travels as one array parameter; existing pairs are left alone.
  auto rows = pool_->Query(
      "INSERT into segment_relation (segment_id, device_id) "
      "SELECT $1, m.device_id FROM unnest($2::int8[]) WITH ORDINALITY AS m(device_id, n) "
      "ORDER BY m.n ON CONFLICT DO NOTHING",
      {segment.ID, segment.DeviceIDs}, query_timeout_);
  if (!rows) {
    return Wrap(SegmentContext("couldn't put segment ", segment.ID, " relations"), rows.error());
  }
  return Ok();
}

Status SegmentStorage::UpdateSegmentState(int64_t id, const types::SegmentState& state) {
  QueryLog q(*logger_, "update_segment_state");
  // An id matching no row still succeeds, since an UPDATE touching zero rows is not an error.
  auto rows = pool_->Query("UPDATE segments SET last_state=$1, last_state_ts=now() WHERE id = $2",
                           {state, id}, query_timeout_);
  if (!rows)
    return Wrap(SegmentContext("couldn't update segment state with id ", id), rows.error());
  return Ok();
}

Status SegmentStorage::DropRelationWithDevices(int64_t segment_id, const IDs& device_ids) {
  // An empty device_ids array matches no row, so the delete removes nothing.
  auto rows =
      pool_->Query("delete from segment_relation where device_id = ANY ($1) and segment_id = $2",
                   {device_ids, segment_id}, query_timeout_);
  if (!rows) return Wrap("unable to drop segment relation", rows.error());
  return Ok();
}

Status SegmentStorage::RemoveSegment(int64_t id) {
  QueryLog q(*logger_, "remove_segment");
  auto rows = pool_->Query("DELETE FROM segments WHERE id = $1", {id}, query_timeout_);
  if (!rows) return Wrap(SegmentContext("couldn't remove segment with id ", id), rows.error());
  return Ok();
}

}  // namespace norvane::storage::db
