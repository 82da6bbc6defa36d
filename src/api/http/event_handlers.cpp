/*
 * HTTP handlers for events: listing by type and time range, a filtered page, a CSV export, the
 * values the filters offer, marking an event processed and removing it. FilterQuery builds the
 * query that the filtered page and the export share, from repeated query keys and the session's
 * user. The export answers with a stream callable instead of a body; it writes the CSV in chunks,
 * one for each batch the processor hands over. Processor failures answer 500, except that the
 * marking and removal calls answer 403 for the forbidden error.
 */
#include <boost/json/array.hpp>
#include <limits>

#include "api/http/event_csv.hpp"
#include "api/http/handlers.hpp"

namespace norvane::api::http::handlers {
namespace {

// A page number or size; what does not fit counts as 0 like any other unusable number.
int QueryCount(const Request& request, std::string_view key) {
  int64_t value = request.QueryInt(key);
  // A value beyond int, such as page=5000000000, becomes 0 instead of wrapping.
  if (value < std::numeric_limits<int>::min() || value > std::numeric_limits<int>::max()) return 0;
  return static_cast<int>(value);
}

// The boolean forms the clients send; anything else sets no filter.
std::optional<bool> ParseBool(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  // Unlike a plain true/false parse, an unrecognised value such as "yes" gives no filter at all,
  // and neither does a missing one.
  static constexpr std::string_view kTrue[] = {"1", "t", "T", "TRUE", "true", "True"};
  static constexpr std::string_view kFalse[] = {"0", "f", "F", "FALSE", "false", "False"};
  for (auto t : kTrue) {
    if (*text == t) return true;
  }
  for (auto f : kFalse) {
    if (*text == f) return false;
  }
  return std::nullopt;
}

std::string Upper(std::string text) {
  // The cast to unsigned char keeps bytes above 127 a valid argument to toupper; "desc" becomes
  // "DESC".
  for (auto& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return text;
}

// The query of "/events/new/all" and of the export, the user coming from the session.
types::GetEventsRequest FilterQuery(const Request& request) {
  types::GetEventsRequest query;
  query.EventTypes = request.QueryAll("event_type");
  query.Begin = request.QueryInt("begin");
  query.End = request.QueryInt("end");
  query.Page = QueryCount(request, "page");
  query.Count = QueryCount(request, "limit");
  query.OrderBy = request.Query("order").value_or("");
  query.OrderType = Upper(request.Query("order_type").value_or(""));
  types::GetEventsFilters filters;
  filters.EventState = request.QueryAll("event_state");
  filters.SegmentName = request.QueryAll("segment_name");
  filters.DeviceAddr = request.QueryAll("device_addr");
  filters.CircleID = request.QueryAll("circle_id");
  filters.Q5DeviceName = request.QueryAll("q5_device_name");
  filters.Q5DeviceID = request.QueryAll("q5_device_id");
  filters.Q5DevicePortID = request.QueryAll("q5_device_port_id");
  filters.Q5DeviceType = request.QueryAll("q5_device_type");
  filters.Q5DevicePortName = request.QueryAll("q5_device_port_name");
  filters.Processed = ParseBool(request.Query("processed"));
  query.Filters = std::move(filters);
  // The user comes from the session, so the query string cannot pick whose events are listed.
  query.User = request.Session()->User;
  return query;
}

Response ForbiddenOr500(const SMErrorPtr& error) {
  // Compared with the ErrForbidden value itself; only that error answers 403.
  if (error == ErrForbidden) return FinishError(bhttp::status::forbidden, error);
  return FinishError(bhttp::status::internal_server_error, error);
}

}  // namespace

Response EventsByTypes(Request& request) {
  auto events = request.Processor().GetEventsByTypesAndTimeRange(
      *request.Session(), request.QueryInt("begin"), request.QueryInt("end"),
      request.QueryAll("event_type"));
  if (!events) return FinishError(bhttp::status::internal_server_error, events.error());
  boost::json::array list;
  // Each event writes its own JSON form, so device and segment events keep their own keys.
  for (const auto& event : *events) list.push_back(event->ToJson());
  return JsonResponse(bhttp::status::ok, list);
}

Response EventsByFilter(Request& request) {
  auto page = request.Processor().GetEventsByFilter(*request.Session(), FilterQuery(request));
  if (!page) return FinishError(bhttp::status::internal_server_error, page.error());
  return JsonResponse(bhttp::status::ok, types::ToJson(*page));
}

Response ExportEvents(Request& request) {
  Response response;
  response.Form = ResponseForm::kContent;
  response.ContentType = "text/csv; charset=utf-8";
  response.Headers.emplace_back(bhttp::field::content_disposition,
                                "attachment; filename=\"events.csv\"");
  // The request and its session end with the answer; the stream keeps what it needs.
  response.Stream =
      [processor = request.Services().Processor, session = *request.Session(),
       query = FilterQuery(request)](const ChunkWriter& write) -> std::optional<Response> {
    bool header_sent = false;
    // Called once for each batch: the header goes in front of the first batch only, and the result
    // of write is handed back to ExportEvents.
    auto exported = processor->ExportEvents(session, query, [&](const auto& events) {
      std::string chunk = header_sent ? std::string() : EventCsvHeader();
      header_sent = true;
      for (const auto& event : events) chunk += EventCsvRow(*event);
      return write(chunk);
    });
    // A failed export is answered as 500 through the stream's optional result.
    if (!exported) return FinishError(bhttp::status::internal_server_error, exported.error());
    // When no batch came, the export is still a file with its header row.
    if (!header_sent) write(EventCsvHeader());
    return std::nullopt;
  };
  return response;
}

Response EventFilterValues(Request& request) {
  auto values = request.Processor().GetEventsFilterValues();
  if (!values) return FinishError(bhttp::status::internal_server_error, values.error());
  return JsonResponse(bhttp::status::ok, types::ToJson(*values));
}

Response SetEventProcessed(Request& request) {
  auto st = request.Processor().SetEventProcessed(*request.Session(), request.IntVar("event_id"));
  // Marking and removal share the mapping: forbidden answers 403, any other failure 500.
  if (!st) return ForbiddenOr500(st.error());
  return NoContent();
}

Response RemoveEvent(Request& request) {
  auto st = request.Processor().RemoveEventByID(*request.Session(), request.IntVar("event_id"));
  if (!st) return ForbiddenOr500(st.error());
  return NoContent();
}

}  // namespace norvane::api::http::handlers
