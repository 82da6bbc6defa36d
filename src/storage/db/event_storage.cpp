/*
 * Reads and writes device and segment state events in the events table through a shared Pool, each
 * call running its queries with the same timeout. Inserts build their column list and $n
 * placeholders from what the event carries, and the device-state variants fold the devices-table
 * update into the same statement through a WITH clause. Reads select the kSelect columns in Column
 * order, and ReadEvent turns each row into a device or segment event by its event_type.
 * GetEventsByFilter grows its WHERE text and its argument list together, so each argument's
 * position is its placeholder number.
 */
#include "storage/db/event_storage.hpp"

#include <algorithm>
#include <array>
#include <unordered_set>

#include "storage/db/query_log.hpp"

namespace norvane::storage::db {
namespace {

// The column order must match the Column enum, because rows are read by position.
constexpr std::string_view kSelect =
    "SELECT id, stamp, event_type, event_state, device_id, segment_id, msg, processed, "
    "processed_at, device_type, segment_name, device_addr, circle_id, q5_device_id, "
    "q5_device_type, q5_device_port_id, q5_device_name, q5_port_device_name";

// Positions of the kSelect columns; reordering one without the other makes ReadEvent read the
// wrong fields.
enum Column {
  kId,
  kStamp,
  kEventType,
  kEventState,
  kDeviceId,
  kSegmentId,
  kMsg,
  kProcessed,
  kProcessedAt,
  kDeviceType,
  kSegmentName,
  kDeviceAddr,
  kCircleId,
  kQ5DeviceId,
  kQ5DeviceType,
  kQ5DevicePortId,
  kQ5DeviceName,
  kQ5PortDeviceName,
};

// Same order as AppendDeviceParams pushes its values and as the batch statement's device arrays $6
// to $13.
constexpr std::string_view kDeviceParamColumns =
    "device_type, device_addr, circle_id, q5_device_id, q5_device_type, q5_device_port_id, "
    "q5_device_name, q5_port_device_name";

// The only texts that may reach ORDER BY.
constexpr std::array<std::string_view, 15> kOrderColumns = {
    "id",
    "stamp",
    "event_type",
    "segment_name",
    "event_state",
    "device_addr",
    "circle_id",
    "q5_device_type",
    "q5_device_id",
    "q5_device_port_id",
    "q5_device_name",
    "q5_port_device_name",
    "msg",
    "processed",
    "processed_at",
};

// Appends the eight device parameters in kDeviceParamColumns order; placeholders are numbered by
// args' final size, so this order must match that list.
void AppendDeviceParams(Params& args, const types::DeviceEventParameters& p) {
  args.emplace_back(p.DeviceType);
  args.emplace_back(p.DeviceAddr);
  args.emplace_back(p.Q5CircleID);
  args.emplace_back(p.Q5DeviceID);
  args.emplace_back(p.Q5DeviceType);
  args.emplace_back(p.Q5PortID);
  args.emplace_back(p.Q5DeviceName);
  args.emplace_back(p.Q5PortDeviceName);
}

// Gives count placeholders numbered from `from`: from 1 and count 3 gives "$1, $2, $3", and count
// 0 gives an empty string.
std::string Placeholders(int from, int count) {
  std::string out;
  for (int i = 0; i < count; ++i) {
    if (i) out += ", ";
    out += '$';
    out += std::to_string(from + i);
  }
  return out;
}

}  // namespace

EventStorage::EventStorage(std::shared_ptr<Pool> pool, log::LoggerPtr logger,
                           Duration query_timeout)
    : pool_(std::move(pool)),
      logger_(logger ? std::move(logger) : log::Discard()),
      query_timeout_(query_timeout) {}

std::string EventStorage::DeviceEventInsert(const types::DeviceStateEvent& event, Params& args) {
  // Assignment resets args, so positions one to five always hold stamp, type, state ($3), device
  // ($4) and message ($5), which AddDeviceStateEventWithState relies on.
  args = {event.Timestamp, std::string(types::event_types::kDeviceState), event.State.str(),
          event.DeviceID, event.Message};
  std::string sql = "INSERT INTO events (stamp, event_type, event_state, device_id, msg";
  if (event.DeviceParameters) {
    sql += ", " + std::string(kDeviceParamColumns);
    AppendDeviceParams(args, *event.DeviceParameters);
  }
  // The placeholders cover every argument: 5 without device parameters, 13 with them.
  sql += ") VALUES (" + Placeholders(1, static_cast<int>(args.size())) + ")";
  return sql;
}

Status EventStorage::AddDeviceStateEvent(const types::DeviceStateEvent& event) {
  QueryLog q(*logger_, "add_device_state_event");
  Params args;
  const std::string sql = DeviceEventInsert(event, args);
  if (auto rows = pool_->Query(sql, args, query_timeout_); !rows) {
    return Wrap("unable to insert new Event", rows.error());
  }
  return Ok();
}

Status EventStorage::AddDeviceStateEventWithState(const types::DeviceStateEvent& event) {
  QueryLog q(*logger_, "add_device_state_event_with_state");
  Params args;
  const std::string insert = DeviceEventInsert(event, args);
  // One statement is one round trip and one commit: under an alarm storm the second round
  // trip and commit per change cost as much as the insert. The event's state ($3), device ($4)
  // and message ($5) are the state update's too, so both rows hold exactly what the two
  // separate writes stored, and either both are written or neither.
  const std::string alarm = "$" + std::to_string(args.size() + 1);
  // The alarm placeholder is numbered just past the insert's arguments, before this push adds it:
  // $6 without device parameters, $14 with them.
  args.emplace_back(event.State.MustBeManuallySwitched());
  // Postgres runs a data-modifying WITH clause even when its result is never read, so the update
  // and the insert commit as one statement.
  const std::string sql =
      "WITH state AS (UPDATE devices SET device_last_state=$3, state_description=$5, "
      "last_state_ts=now(), alarm_active=" +
      alarm + " WHERE id = $4) " + insert;
  if (auto rows = pool_->Query(sql, args, query_timeout_); !rows) {
    return Wrap("unable to insert new Event", rows.error());
  }
  return Ok();
}

Status EventStorage::AddDeviceStateEventsWithStates(
    const std::vector<const types::DeviceStateEvent*>& events) {
  QueryLog q(*logger_, "add_device_state_events_with_states");
  // One column array per field: the statement text is the same for any number of events, and
  // a poll's changes cost one round trip and one commit instead of one each.
  std::vector<std::string> stamps, types, states, messages, alarms;
  // One array per device parameter, indexed in kDeviceParamColumns order; the values array below
  // fills them in that order.
  std::array<std::vector<std::string>, 8> params;
  std::vector<int64_t> devices;
  // Device ids already taken, so a repeat is rejected before anything is sent.
  std::unordered_set<int64_t> seen;
  for (const auto* event : events) {
    // The batch statement always writes all eight device columns, so a null pointer or an event
    // without parameters fails the whole call.
    if (!event || !event->DeviceParameters) return Fail("event without device parameters");
    // The state update of one statement cannot apply two rows to one device in order.
    if (!seen.insert(event->DeviceID).second) return Fail("two events of one device");
    // Timestamps travel in the text form that Param gives them, because the arrays hold strings,
    // and $1::timestamptz[] casts them back.
    stamps.push_back(*Param(event->Timestamp).Value());
    types.emplace_back(types::event_types::kDeviceState);
    states.push_back(event->State.str());
    devices.push_back(event->DeviceID);
    messages.push_back(event->Message);
    // Booleans go as the text "true" or "false" for the $14::bool[] cast.
    alarms.emplace_back(event->State.MustBeManuallySwitched() ? "true" : "false");
    const auto& p = *event->DeviceParameters;
    const std::array<const std::string*, 8> values = {
        &p.DeviceType,   &p.DeviceAddr, &p.Q5CircleID,   &p.Q5DeviceID,
        &p.Q5DeviceType, &p.Q5PortID,   &p.Q5DeviceName, &p.Q5PortDeviceName};
    for (size_t i = 0; i < values.size(); ++i) params[i].push_back(*values[i]);
  }
  // This argument order gives $1 stamps through $5 messages, then $6 to $13 the device parameters
  // and $14 the alarms, matching the unnest list.
  Params args{stamps, types, states, devices, messages};
  for (const auto& column : params) args.emplace_back(column);
  args.emplace_back(alarms);
  // Built once, because the text never depends on the events. WITH ORDINALITY numbers rows in
  // input order and ORDER BY ord inserts them in that order. An empty list yields no rows, so
  // nothing is written.
  static const std::string sql =
      "WITH ev AS (SELECT * FROM unnest($1::timestamptz[], $2::text[], $3::text[], $4::int8[], "
      "$5::text[], $6::text[], $7::text[], $8::text[], $9::text[], $10::text[], $11::text[], "
      "$12::text[], $13::text[], $14::bool[]) WITH ORDINALITY AS e(stamp, event_type, "
      "event_state, device_id, msg, device_type, device_addr, circle_id, q5_device_id, "
      "q5_device_type, q5_device_port_id, q5_device_name, q5_port_device_name, alarm, ord)), "
      "state AS (UPDATE devices d SET device_last_state=ev.event_state, "
      "state_description=ev.msg, last_state_ts=now(), alarm_active=ev.alarm FROM ev "
      "WHERE d.id = ev.device_id) "
      "INSERT INTO events (stamp, event_type, event_state, device_id, msg, " +
      std::string(kDeviceParamColumns) +
      ") SELECT stamp, event_type, event_state, device_id, msg, " +
      std::string(kDeviceParamColumns) + " FROM ev ORDER BY ord";
  if (auto rows = pool_->Query(sql, args, query_timeout_); !rows) {
    return Wrap("unable to insert new Events", rows.error());
  }
  return Ok();
}

Status EventStorage::AddSegmentStateEvent(const types::SegmentEvent& event) {
  QueryLog q(*logger_, "add_segment_event");
  // Segment events put state in $3, segment in $4, name in $5 and message in $6; device
  // parameters, when present, follow from $7.
  Params args{event.Timestamp,   std::string(types::event_types::kSegmentState),
              event.State,       event.SegmentID,
              event.SegmentName, event.Message};
  std::string sql =
      "INSERT INTO events (stamp, event_type, event_state, segment_id, segment_name, msg";
  if (event.DeviceParameters) {
    sql += ", " + std::string(kDeviceParamColumns);
    AppendDeviceParams(args, *event.DeviceParameters);
  }
  sql += ") VALUES (" + Placeholders(1, static_cast<int>(args.size())) + ")";
  if (auto rows = pool_->Query(sql, args, query_timeout_); !rows) {
    return Wrap("unable to insert new Event", rows.error());
  }
  return Ok();
}

Result<EventPtr> EventStorage::ReadEvent(const Rows& rows, int row) const {
  // A NULL in any of these columns fails the read, and the message names the first one found.
  static constexpr std::pair<Column, std::string_view> kRequired[] = {
      {kEventType, "invalid field: event_type"},    {kId, "invalid field: id"},
      {kDeviceId, "invalid field: device_id"},      {kMsg, "invalid field: msg"},
      {kEventState, "invalid field: device_state"}, {kSegmentId, "invalid field: segment_id"},
  };
  for (const auto& [column, message] : kRequired) {
    if (rows.IsNull(row, column)) return Fail(std::string(message));
  }
  // Device parameters are read for every row but attached only to device-state events; a NULL
  // column becomes an empty string.
  types::DeviceEventParameters params;
  params.DeviceType = rows.Text(row, kDeviceType).value_or("");
  params.DeviceAddr = rows.Text(row, kDeviceAddr).value_or("");
  params.Q5CircleID = rows.Text(row, kCircleId).value_or("");
  params.Q5DeviceID = rows.Text(row, kQ5DeviceId).value_or("");
  params.Q5DeviceType = rows.Text(row, kQ5DeviceType).value_or("");
  params.Q5PortID = rows.Text(row, kQ5DevicePortId).value_or("");
  params.Q5DeviceName = rows.Text(row, kQ5DeviceName).value_or("");
  params.Q5PortDeviceName = rows.Text(row, kQ5PortDeviceName).value_or("");

  // Fills the fields both event kinds share; processed and processed_at keep their defaults when
  // NULL.
  auto fill_base = [&](types::BaseEvent& base, std::string_view type) {
    base.ID = rows.Int(row, kId).value_or(0);
    base.EventType = std::string(type);
    base.Message = rows.Text(row, kMsg).value_or("");
    base.Timestamp = rows.Time(row, kStamp).value_or(TimePoint{});
    if (auto at = rows.Time(row, kProcessedAt)) base.ProcessedAt = *at;
    if (auto processed = rows.Bool(row, kProcessed)) base.Processed = *processed;
  };

  std::string type = rows.Text(row, kEventType).value_or("");
  if (type == types::event_types::kDeviceState) {
    auto event = std::make_shared<types::DeviceStateEvent>();
    fill_base(*event, type);
    event->DeviceID = rows.Int(row, kDeviceId).value_or(0);
    event->State = types::State(rows.Text(row, kEventState).value_or(""));
    event->DeviceParameters = params;
    return EventPtr(event);
  }
  if (type == types::event_types::kSegmentState) {
    auto event = std::make_shared<types::SegmentEvent>();
    fill_base(*event, type);
    event->SegmentID = rows.Int(row, kSegmentId).value_or(0);
    event->State = rows.Text(row, kEventState).value_or("");
    event->SegmentName = rows.Text(row, kSegmentName).value_or("");
    return EventPtr(event);
  }
  // An unknown type gives a null pointer rather than an error, so one such row does not fail a
  // whole list.
  logger_->Warn("Unknown event type", {{"event_type", type}});
  return EventPtr{};
}

// Fails on the first row ReadEvent rejects and drops the rows read so far; null pointers from
// unknown types are skipped.
Result<EventsList> EventStorage::RunListQuery(const std::string& sql, const Params& params) {
  logger_->Debug("query: " + sql);
  auto rows = pool_->Query(sql, params, query_timeout_);
  if (!rows) return Wrap("Couldn't get events by filter", rows.error());
  EventsList events;
  for (int i = 0; i < rows->Size(); ++i) {
    auto event = ReadEvent(*rows, i);
    if (!event) return Wrap("Couldn't get events", event.error());
    if (*event) events.push_back(std::move(*event));
  }
  return events;
}

Result<EventPtr> EventStorage::GetEventByID(int64_t id) {
  QueryLog q(*logger_, "get_event_by_id");
  auto rows =
      pool_->Query(std::string(kSelect) + " FROM events WHERE id = $1", {id}, query_timeout_);
  if (!rows) return Wrap("unable to get event", rows.error());
  // No row means no such event: success with a null pointer, not an error.
  if (rows->Size() == 0) return EventPtr{};
  auto event = ReadEvent(*rows, 0);
  if (!event) return Wrap("unable to get event", event.error());
  return *event;
}

Result<EventsList> EventStorage::GetEventsByTypesAndTimeRange(
    int64_t begin, int64_t end, const std::vector<std::string>& event_types) {
  QueryLog q(*logger_, "get_events_by_time_range_and_type");
  // begin and end are Unix seconds converted by to_timestamp, and BETWEEN includes both ends.
  std::string sql = std::string(kSelect) +
                    " FROM events WHERE (stamp BETWEEN to_timestamp($1) and to_timestamp($2))";
  Params args{begin, end};
  if (!event_types.empty()) {
    // $3 is added only for a non-empty list, so an empty list matches every type.
    sql += " AND event_type = ANY ($3)";
    args.emplace_back(event_types);
  }
  sql += " ORDER BY stamp DESC";
  return RunListQuery(sql, args);
}

Result<EventsPage> EventStorage::GetEventsByFilter(types::GetEventsRequest& request) {
  QueryLog q(*logger_, "get_events_by_filter");
  // The defaults are written back into the caller's request, so afterwards it shows the order
  // actually used.
  if (request.OrderBy.empty()) request.OrderBy = "stamp";
  // Only a name found in kOrderColumns is pasted into the SQL; any other text fails here.
  auto column = std::find(kOrderColumns.begin(), kOrderColumns.end(), request.OrderBy);
  if (column == kOrderColumns.end()) return Fail("unknown order value " + request.OrderBy);
  if (request.OrderType.empty()) request.OrderType = "DESC";
  if (request.OrderType != "ASC" && request.OrderType != "DESC") {
    return Fail("unknown order type " + request.OrderType);
  }
  // Taken from literals rather than from the request, so only these two words can reach the SQL.
  const std::string_view direction = request.OrderType == "ASC" ? "ASC" : "DESC";

  std::string where = " WHERE (stamp BETWEEN to_timestamp($1) and to_timestamp($2))";
  Params args{request.Begin, request.End};
  // Each placeholder number is args.size() right after its push: with $1 and $2 taken, the first
  // added list becomes $3.
  auto add_list = [&](std::string_view column_name, const std::vector<std::string>& values) {
    if (values.empty()) return;
    // A single value is compared with "=": an index that leads with the column then still yields
    // rows in time order, which "= ANY" keeps the planner from using.
    if (values.size() == 1) {
      args.emplace_back(values.front());
      where += " AND " + std::string(column_name) + " = $" + std::to_string(args.size());
      return;
    }
    args.emplace_back(values);
    where += " AND " + std::string(column_name) + " = ANY ($" + std::to_string(args.size()) + ")";
  };
  add_list("event_type", request.EventTypes);
  // Absent filters act as an empty set and add no conditions.
  const types::GetEventsFilters filters = request.Filters.value_or(types::GetEventsFilters{});
  add_list("segment_name", filters.SegmentName);
  add_list("event_state", filters.EventState);
  add_list("device_addr", filters.DeviceAddr);
  add_list("circle_id", filters.CircleID);
  add_list("q5_device_id", filters.Q5DeviceID);
  add_list("q5_device_type", filters.Q5DeviceType);
  add_list("q5_device_name", filters.Q5DeviceName);
  add_list("q5_port_device_name", filters.Q5DevicePortName);
  add_list("q5_device_port_id", filters.Q5DevicePortID);
  // Operators see only events of their allowed devices or segments; other groups, and requests
  // without a user, get no such condition.
  if (request.User && request.User->AccessConfig &&
      request.User->AccessConfig->Group == types::groups::kOperator) {
    args.emplace_back(request.User->AccessConfig->AllowedDeviceIDs);
    std::string devices = "$" + std::to_string(args.size());
    args.emplace_back(request.User->AccessConfig->AllowedSegmentIDs);
    std::string segments = "$" + std::to_string(args.size());
    where += " AND (device_id = any(" + devices + ") or segment_id = any(" + segments + "))";
  }
  // Applied only when set, so false is a real filter value rather than "any".
  if (filters.Processed) {
    args.emplace_back(*filters.Processed);
    where += " AND processed = $" + std::to_string(args.size());
  }

  // Rows come after the given id in ascending id order; Page, OrderBy and OrderType are ignored
  // here, and the returned total is 0.
  if (request.AfterID) {
    // Ids only grow, so events stored during an export never shift its pages.
    args.emplace_back(*request.AfterID);
    // The count becomes the last placeholder (LIMIT) and AfterID the one before it.
    args.emplace_back(static_cast<int64_t>(request.Count));
    const std::string sql = std::string(kSelect) + " FROM events" + where + " AND id > $" +
                            std::to_string(args.size() - 1) + " ORDER BY id ASC LIMIT $" +
                            std::to_string(args.size());
    auto events = RunListQuery(sql, args);
    if (!events) return Fail(events.error());
    return EventsPage{std::move(*events), 0};
  }

  // The paging arguments go into a copy, so args still matches the WHERE-only count query below.
  Params page_args = args;
  page_args.emplace_back(static_cast<int64_t>(request.Count));
  // OFFSET is Count times (Page - 1): Count 50 and Page 3 skip 100 rows, and Page 1 skips none.
  page_args.emplace_back(static_cast<int64_t>(request.Count) * (request.Page - 1));
  // The page's ids are picked first, so a deep page skips index entries rather than whole rows;
  // only the rows of the page itself are read.
  const std::string order = " ORDER BY " + std::string(*column) + " " + std::string(direction);
  // The outer ORDER BY repeats the inner one, because id = ANY does not keep the subquery's order.
  std::string sql = std::string(kSelect) +
                    " FROM events WHERE id = ANY (ARRAY(SELECT id FROM events" + where + order +
                    " LIMIT $" + std::to_string(page_args.size() - 1) + " OFFSET $" +
                    std::to_string(page_args.size()) + "))" + order;
  logger_->Debug("Raw query: " + sql, {{"query", "get_events_by_filter"}});
  auto events = RunListQuery(sql, page_args);
  if (!events) return Fail(events.error());

  // The total uses the same conditions and arguments without paging, in a separate query, so it
  // can differ from the page if events change in between.
  auto count = pool_->Query("SELECT count(*) FROM events" + where, args, query_timeout_);
  if (!count) return Wrap("unable to count events", count.error());
  return EventsPage{std::move(*events), count->Int(0, 0).value_or(0)};
}

// Runs one DISTINCT query per listed column; a failure on any column discards all values gathered
// so far.
Result<std::shared_ptr<const types::FilterValues>> EventStorage::GetUniqueFilterValues() {
  auto values = std::make_shared<types::FilterValues>();
  const std::pair<std::string_view, std::vector<std::string>*> lists[] = {
      {"segment_name", &values->SegmentName},    {"device_addr", &values->DeviceAddr},
      {"circle_id", &values->CircleID},          {"q5_device_type", &values->Q5DeviceType},
      {"q5_device_id", &values->Q5DeviceID},     {"q5_device_port_id", &values->Q5DevicePortID},
      {"q5_device_name", &values->Q5DeviceName}, {"q5_port_device_name", &values->Q5DevicePortName},
  };
  for (const auto& [column, list] : lists) {
    std::string sql =
        "SELECT distinct(" + std::string(column) + ") FROM events ORDER BY " + std::string(column);
    QueryLog q(*logger_, sql, "query begin", "query end");
    auto rows = pool_->Query(sql, {}, query_timeout_);
    if (!rows) return Fail(rows.error());
    for (int i = 0; i < rows->Size(); ++i) {
      auto value = rows->Text(i, 0);
      // NULL values are left out.
      if (!value) continue;
      // An empty text is listed as "@all".
      list->push_back(value->empty() ? "@all" : std::move(*value));
    }
  }
  return std::shared_ptr<const types::FilterValues>(std::move(values));
}

Status EventStorage::RemoveEventByID(int64_t id) {
  QueryLog q(*logger_, "remove_event_by_id");
  // Deleting an id that does not exist still succeeds, unlike SetEventProcessed.
  if (auto rows = pool_->Query("DELETE FROM events WHERE id=$1", {id}, query_timeout_); !rows) {
    return Wrap("couldn't delete event", rows.error());
  }
  return Ok();
}

Status EventStorage::SetEventProcessed(int64_t id) {
  QueryLog q(*logger_, "set_event_processed");
  // RETURNING id shows whether a row matched; when none did, the call fails with
  // kErrEventNotFound.
  auto rows =
      pool_->Query("UPDATE events SET processed=true, processed_at=now() WHERE id=$1 RETURNING id",
                   {id}, query_timeout_);
  if (!rows) return Wrap("couldn't set event processed", rows.error());
  if (rows->Size() == 0) return Fail(kErrEventNotFound);
  return Ok();
}

}  // namespace norvane::storage::db
