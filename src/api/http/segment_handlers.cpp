/*
 * HTTP handlers for segments. Each handler reads an id from the path or the JSON body, calls the
 * processor, and maps a processor failure to an error answer. Success becomes JSON, or 204 for
 * removals and deactivation. Deactivation starts on the request and then finishes through polls,
 * so no worker waits for it.
 */
#include <boost/json/array.hpp>

#include "api/http/handler_errors.hpp"
#include "api/http/handlers.hpp"
#include "util/json.hpp"

namespace norvane::api::http::handlers {
namespace {

// A segment id in the path that is missing, not a number or not positive; 0 otherwise.
int64_t SegmentID(const Request& request) {
  // Zero and negative values both become 0, the one value callers treat as invalid.
  int64_t id = request.IntVar("segment_id");
  return id > 0 ? id : 0;
}

Response IncorrectID() {
  return BadRequest(error_types::kIncorrectID, "segment id must be a positive number");
}

}  // namespace

Response GetSegment(Request& request) {
  const int64_t id = SegmentID(request);
  if (id == 0) return IncorrectID();
  // The route is kAny, so the session check has run and a session is present here.
  auto segment = request.Processor().GetSegment(*request.Session(), id);
  if (!segment) return ServerError(segment.error());
  return JsonResponse(bhttp::status::ok, types::ToJson(*segment));
}

Response RemoveSegment(Request& request) {
  const int64_t id = SegmentID(request);
  if (id == 0) return IncorrectID();
  // Removal passes no session to the processor; the route itself is limited to admins.
  if (auto st = request.Processor().RemoveSegment(id); !st) return ServerError(st.error());
  return NoContent();
}

Response PutSegment(Request& request) {
  // An empty body is refused before decoding, with the parse error type and no message.
  if (request.Body().empty()) return BadRequest(error_types::kParseError);
  types::Segment segment;
  if (auto st = jsonio::Decode(request.Body(), segment); !st) {
    return BadRequest(error_types::kParseError,
                      "unable to unmarshal body: " + st.error().Message());
  }
  auto stored = request.Processor().PutSegment(*request.Session(), std::move(segment));
  if (!stored) return ServerError(stored.error());
  return JsonResponse(bhttp::status::ok, types::ToJson(*stored));
}

Response GetSegments(Request& request) {
  auto segments = request.Processor().GetSegments(*request.Session());
  if (!segments) return ServerError(segments.error());
  boost::json::array list;
  // The array keeps the order in which the processor returns the segments.
  for (const auto& segment : *segments) list.push_back(types::ToJson(segment));
  return JsonResponse(bhttp::status::ok, list);
}

Response DeactivateSegmentAlarms(Request& request) {
  // A failure to start is answered at once, with the same error mapping that later poll failures
  // use.
  auto poll = request.Processor().BeginDeactivateSegmentAlarms(*request.Session(),
                                                               request.IntVar("id"));
  if (!poll) {
    return AlarmResetError(poll.error(), error_types::kSegmentStateNotChanged,
                           error_types::kSegmentStateStillNotNormal);
  }
  // The outer optional of a poll's outcome means "finished" and the inner result means
  // "succeeded". Unfinished returns nullopt, which waits another kAlarmResetPollInterval; finished
  // with an error maps to an error answer; success gives 204. The starting poll is moved into the
  // lambda, which owns it.
  return Polled(kAlarmResetPollInterval, [poll = std::move(*poll)]() -> std::optional<Response> {
    auto outcome = poll();
    if (!outcome) return std::nullopt;
    if (!*outcome) {
      return AlarmResetError(outcome->error(), error_types::kSegmentStateNotChanged,
                             error_types::kSegmentStateStillNotNormal);
    }
    return NoContent();
  });
}

}  // namespace norvane::api::http::handlers
