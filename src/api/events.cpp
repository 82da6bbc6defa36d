// The event journal: lists restricted to what the caller may see, filter values, the
// "processed" mark and removal.

#include "api/api_processor.hpp"
#include "api/log_fields.hpp"
#include "api/visibility.hpp"

namespace norvane::api {
namespace {

// "Now" as the end of a time range, in the whole seconds ranges are given in: rounded up, so
// that what was stored earlier in the current second is still inside the range.
int64_t NowUnix() {
  return std::chrono::ceil<std::chrono::seconds>(Clock::now().time_since_epoch()).count();
}

std::vector<types::EventPtr> Visible(const types::Session& session,
                                     std::vector<types::EventPtr> events) {
  std::erase_if(events, [&session](const types::EventPtr& event) {
    return !event || !FilterEventBySession(session, *event);
  });
  return events;
}

// The user always comes from the session. The storage narrows the query by the allowed lists
// for operators only; every other non-admin group is narrowed the same way, so that the total
// counts only events the caller may see.
void NarrowToSession(const types::Session& session, types::GetEventsRequest& request) {
  if (request.End == 0) request.End = NowUnix();
  request.User = session.User;
  if (!IsAdmin(session)) {
    if (!request.User) request.User.emplace();
    if (!request.User->AccessConfig) request.User->AccessConfig.emplace();
    request.User->AccessConfig->Group = types::groups::kOperator;
  }
}

// Rows per statement of an export: small enough to stream, large enough to be few.
constexpr int kExportBatch = 1000;

log::Fields EventFields(int64_t id) {
  return {{"event_id", static_cast<long long>(id)}};
}

}  // namespace

ApiResult<std::vector<types::EventPtr>> ApiProcessor::GetEventsByTypesAndTimeRange(
    const types::Session& session, int64_t begin, int64_t end,
    const std::vector<std::string>& event_types) {
  if (end == 0) end = NowUnix();
  auto events = storage_->EventsStorage().GetEventsByTypesAndTimeRange(begin, end, event_types);
  if (!events) {
    logger_->Error("Couldn't get devices events", {{"error", events.error()}});
    return Fail(error_types::kStorageError, events.error().Message());
  }
  return Visible(session, std::move(*events));
}

ApiResult<types::GetEventResponse> ApiProcessor::GetEventsByFilter(
    const types::Session& session, types::GetEventsRequest request) {
  NarrowToSession(session, request);
  auto page = storage_->EventsStorage().GetEventsByFilter(request);
  if (!page) {
    logger_->Error("Couldn't get devices events", {{"error", page.error()}});
    return Fail(error_types::kStorageError, page.error().Message());
  }
  return types::GetEventResponse{.Events = Visible(session, std::move(page->Events)),
                                 .PageNumber = request.Page,
                                 .Count = static_cast<int>(page->Total)};
}

ApiStatus ApiProcessor::ExportEvents(
    const types::Session& session, types::GetEventsRequest request,
    const std::function<bool(const std::vector<types::EventPtr>&)>& each) {
  NarrowToSession(session, request);
  request.Count = kExportBatch;
  request.AfterID = 0;
  while (true) {
    auto page = storage_->EventsStorage().GetEventsByFilter(request);
    if (!page) {
      logger_->Error("Couldn't get devices events", {{"error", page.error()}});
      return Fail(error_types::kStorageError, page.error().Message());
    }
    if (page->Events.empty()) return {};
    // The next batch starts after the last row read, seen or not.
    for (const auto& event : page->Events) {
      if (event) request.AfterID = std::max(*request.AfterID, event->Base().ID);
    }
    auto visible = Visible(session, std::move(page->Events));
    if (!visible.empty() && !each(visible)) return {};
  }
}

ApiResult<types::GetFilterValuesResponse> ApiProcessor::GetEventsFilterValues() {
  auto values = storage_->EventsStorage().GetUniqueFilterValues();
  if (!values) return Fail(error_types::kStorageError, values.error().Message());
  types::GetFilterValuesResponse response;
  // No values yet (a cache before its first refresh) reads as empty lists.
  if (*values) static_cast<types::FilterValues&>(response) = **values;
  return response;
}

ApiStatus ApiProcessor::SetEventProcessed(const types::Session& session, int64_t id) {
  const log::Fields fields = EventFields(id);
  if (id <= 0) return Fail(error_types::kIncorrectID);
  auto& events = storage_->EventsStorage();
  auto event = events.GetEventByID(id);
  if (!event) return Fail(error_types::kStorageError, event.error().Message());
  if (!*event) {
    logger_->Warn("Event not found", fields);
    return Fail(error_types::kEventNotFound);
  }
  if (!FilterEventBySession(session, **event)) {
    logger_->Warn("set event processed forbidden", With(fields, session.Fields()));
    return Fail(ErrForbidden);
  }
  if (auto marked = events.SetEventProcessed(id); !marked) {
    if (marked.error().Is(storage::kErrEventNotFound)) {
      logger_->Warn("Event not found", fields);
      return Fail(error_types::kEventNotFound);
    }
    logger_->Error("Couldn't set event processed", With(fields, {{"error", marked.error()}}));
    return Fail(error_types::kStorageError, marked.error().Message());
  }
  return {};
}

ApiStatus ApiProcessor::RemoveEventByID(const types::Session& session, int64_t id) {
  const log::Fields fields = EventFields(id);
  if (id <= 0) return Fail(error_types::kIncorrectID);
  auto& events = storage_->EventsStorage();
  auto event = events.GetEventByID(id);
  if (!event) return Fail(error_types::kStorageError, event.error().Message());
  if (!*event) return {};
  if (!FilterEventBySession(session, **event)) return Fail(ErrForbidden);
  if (auto removed = events.RemoveEventByID(id); !removed) {
    logger_->Error("Couldn't delete event by ID", With(fields, {{"error", removed.error()}}));
    return Fail(error_types::kStorageError, removed.error().Message());
  }
  return {};
}

}  // namespace norvane::api
