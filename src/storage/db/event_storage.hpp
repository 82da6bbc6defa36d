#pragma once

#include <memory>

#include "log/logger.hpp"
#include "storage/db/pool.hpp"
#include "storage/storage.hpp"

namespace norvane::storage::db {

/// Device and segment state events in the events table.
class EventStorage final : public storage::EventsStorage {
 public:
  EventStorage(std::shared_ptr<Pool> pool, log::LoggerPtr logger, Duration query_timeout);

  Status AddDeviceStateEvent(const types::DeviceStateEvent& event) override;
  Status AddSegmentStateEvent(const types::SegmentEvent& event) override;
  Result<EventPtr> GetEventByID(int64_t id) override;
  Result<EventsPage> GetEventsByFilter(types::GetEventsRequest& request) override;
  Result<EventsList> GetEventsByTypesAndTimeRange(
      int64_t begin, int64_t end, const std::vector<std::string>& event_types) override;
  Result<std::shared_ptr<const types::FilterValues>> GetUniqueFilterValues() override;
  Status RemoveEventByID(int64_t id) override;
  Status SetEventProcessed(int64_t id) override;

  /// Inserts the event and sets the device's stored state (state, the event's message as
  /// description, alarm flag, state time) in one statement: both are written or neither.
  Status AddDeviceStateEventWithState(const types::DeviceStateEvent& event);
  /// The same for several events of distinct devices, in one statement: all are written, in
  /// the given order, or none. Fails without writing when two events name one device or an
  /// event carries no device parameters.
  Status AddDeviceStateEventsWithStates(const std::vector<const types::DeviceStateEvent*>& events);

 private:
  /// The insert of a device event, its parameters written to `args`: state $3, device $4,
  /// message $5.
  static std::string DeviceEventInsert(const types::DeviceStateEvent& event, Params& args);
  /// nullptr for a row of an unknown event type (logged, skipped by lists).
  Result<EventPtr> ReadEvent(const Rows& rows, int row) const;
  Result<EventsList> RunListQuery(const std::string& sql, const Params& params);

  std::shared_ptr<Pool> pool_;
  log::LoggerPtr logger_;
  Duration query_timeout_;
};

}  // namespace norvane::storage::db
