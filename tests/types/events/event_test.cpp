/*
 * Checks the event types and the event query records. Device and segment events carry a shared
 * base part, write it to JSON with their own fields and read back to equal values. They also
 * convert to a WebSocket form whose category depends on both the event kind and its state. The
 * factory functions stamp type, current time and a fresh UUID, and log fields and Clone are
 * checked too. Query requests, filter values and paged responses get their own JSON checks.
 */
#include "types/events/event.hpp"

#include <gtest/gtest.h>

#include <boost/json.hpp>

#include "types/devices/device_json.hpp"
#include "types/events/events_query.hpp"
#include "types/testing/fixed_zone.hpp"
#include "util/json.hpp"

namespace norvane::types {
namespace {

namespace bj = boost::json;

TimePoint At(std::string_view rfc3339) {
  return *ParseRfc3339(rfc3339);
}
bj::value Doc(std::string_view text) {
  return *jsonio::Parse(text);
}

// Checks only the shape of a version 4 UUID: length 36, hyphens at 8, 13, 18 and 23, and '4' at
// index 14. It does not validate the other characters.
bool IsUuid4(const std::string& s) {
  return s.size() == 36 && s[8] == '-' && s[13] == '-' && s[14] == '4' && s[18] == '-' &&
         s[23] == '-';
}

class EventJson : public testing::FixedZone {};

// A fixed device event for reuse; its UTC times print with +02:00 under the fixed zone.
DeviceStateEvent DeviceEvent() {
  DeviceStateEvent e;
  e.ID = 15;
  e.UUID = "";
  e.Timestamp = At("2024-06-01T08:00:00.25Z");
  e.Message = "device_alarm";
  e.EventType = "Device state";
  e.Processed = true;
  e.ProcessedAt = At("2024-06-01T08:05:00Z");
  e.DeviceID = 7;
  e.State = "alarm";
  return e;
}

TEST_F(EventJson, DeviceEventWithAndWithoutParameters) {
  DeviceStateEvent e = DeviceEvent();
  // Without parameters "device_params" is written as an explicit null rather than left out.
  EXPECT_EQ(bj::value(e.ToJson()), Doc(R"({"id": 15, "uuid": "",
    "timestamp": "2024-06-01T10:00:00.25+02:00", "message": "device_alarm",
    "type": "Device state", "processed": true, "processed_at": "2024-06-01T10:05:00+02:00",
    "device_id": 7, "state": "alarm", "device_params": null})"));

  e.DeviceParameters = DeviceEventParameters{.DeviceType = "icmp", .DeviceAddr = "10.0.0.1"};
  bj::object doc = e.ToJson();
  // Once set, the parameters are nested exactly as their own ToJson writes them.
  EXPECT_EQ(doc.at("device_params"), bj::value(ToJson(*e.DeviceParameters)));

  DeviceStateEvent back;
  ASSERT_TRUE(FromJson(bj::value(doc), back));
  // Base() compares the shared event part in one step instead of field by field.
  EXPECT_EQ(back.Base(), e.Base());
  EXPECT_EQ(back.DeviceID, 7);
  EXPECT_EQ(back.State, State("alarm"));
  EXPECT_EQ(back.DeviceParameters, e.DeviceParameters);
}

TEST_F(EventJson, SegmentEventAndItsRoundTrip) {
  SegmentEvent e;
  e.UUID = "3b7e5a0c-0000-4000-8000-000000000001";
  e.Timestamp = At("2024-06-01T08:00:00Z");
  e.EventType = "Segment state";
  e.SegmentID = 3;
  e.SegmentName = "floor 1";
  e.State = "error";
  // MessageBySegmentState fills Message from State: "error" gives "segment_error_state". The unset
  // id prints as 0 and the unset processed_at as the zero time with a Z suffix.
  e.MessageBySegmentState();
  EXPECT_EQ(bj::value(e.ToJson()), Doc(R"({"id": 0,
    "uuid": "3b7e5a0c-0000-4000-8000-000000000001", "timestamp": "2024-06-01T10:00:00+02:00",
    "message": "segment_error_state", "type": "Segment state", "processed": false,
    "processed_at": "0001-01-01T00:00:00Z", "segment_id": 3, "segment_name": "floor 1",
    "state": "error", "device_params": null})"));

  SegmentEvent back;
  ASSERT_TRUE(FromJson(bj::value(e.ToJson()), back));
  EXPECT_EQ(back.Base(), e.Base());
  EXPECT_EQ(back.SegmentName, "floor 1");
  EXPECT_EQ(back.State, "error");
  EXPECT_FALSE(back.DeviceParameters.has_value());
}

TEST_F(EventJson, WebSocketFormCarriesTheAttachedObject) {
  auto e = DeviceEvent();
  e.UUID = "u-1";
  // The WebSocket form takes its id from the UUID and its object id from DeviceID. It derives
  // object_type and category itself and leaves "object" null until one is attached.
  WebSocketEvent w = e.ToWebSocketEvent();
  EXPECT_EQ(bj::value(ToJson(w)), Doc(R"({"id": "u-1", "time": "2024-06-01T10:00:00.25+02:00",
    "type": "Device state", "state": "alarm", "message": "device_alarm", "object_type": "device",
    "object_id": 7, "object": null, "category": "alarm"})"));
  // The attached object is a shared pointer to an immutable JSON value, written inline under
  // "object".
  w.Object = std::make_shared<const bj::value>(Doc(R"({"id": 7})"));
  EXPECT_EQ(ToJson(w).at("object"), Doc(R"({"id": 7})"));
}

struct CategoryCase {
  std::string_view kind;
  std::string state;
  std::string_view category;
  friend void PrintTo(const CategoryCase& c, std::ostream* os) { *os << c.kind << ' ' << c.state; }
};

class Categories : public ::testing::TestWithParam<CategoryCase> {};

// NewStateEvent takes id, state, message and parameters, while NewSegmentEvent takes id, name,
// state and parameters. Both return pointers, so the WebSocket form is read through them.
TEST_P(Categories, FollowTheStateOfTheEventKind) {
  const auto& c = GetParam();
  WebSocketEvent w;
  if (c.kind == "device") {
    w = NewStateEvent(1, c.state, "m", std::nullopt)->ToWebSocketEvent();
    EXPECT_EQ(w.ObjectType, "device");
  } else {
    w = NewSegmentEvent(1, "s", c.state, std::nullopt)->ToWebSocketEvent();
    EXPECT_EQ(w.ObjectType, "segment");
  }
  EXPECT_EQ(w.Category, c.category);
  EXPECT_EQ(w.ObjectID, 1);
}

// Categories differ by kind: missed and device_unavailable are malfunctions for devices, but
// missed and block_opened are plain messages for segments. Only alarm and error map to alarm and
// malfunction there.
INSTANTIATE_TEST_SUITE_P(
    States, Categories,
    ::testing::Values(CategoryCase{"device", "alarm", "alarm"},
                      CategoryCase{"device", "block_opened", "alarm"},
                      CategoryCase{"device", "error", "malfunction"},
                      CategoryCase{"device", "missed", "malfunction"},
                      CategoryCase{"device", "device_unavailable", "malfunction"},
                      CategoryCase{"device", "normal", "message"},
                      CategoryCase{"device", "service_mode", "message"},
                      CategoryCase{"device", "other", "message"},
                      CategoryCase{"segment", "alarm", "alarm"},
                      CategoryCase{"segment", "error", "malfunction"},
                      CategoryCase{"segment", "missed", "message"},
                      CategoryCase{"segment", "block_opened", "message"},
                      CategoryCase{"segment", "unknown", "message"}),
    [](const auto& i) { return std::string(i.param.kind) + "_" + i.param.state; });

// The timestamp must fall between the two clock reads taken around construction. New events start
// with id 0 and unprocessed, and each gets its own UUID.
TEST(Events, ConstructorsStampTypeTimeAndUuid) {
  TimePoint before = Clock::now();
  auto d = NewStateEvent(4, "normal", "device_normal", std::nullopt);
  auto s = NewSegmentEvent(5, "hall", "unknown", DeviceEventParameters{.DeviceType = "icmp"});
  TimePoint after = Clock::now();

  EXPECT_EQ(d->Type(), "Device state");
  EXPECT_EQ(d->EventType, "Device state");
  EXPECT_EQ(d->Message, "device_normal");
  EXPECT_EQ(s->Type(), "Segment state");
  EXPECT_EQ(s->EventType, "Segment state");
  // The segment factory fills the message from the state, so "unknown" gives "Unknown state".
  EXPECT_EQ(s->Message, "Unknown state");
  for (const BaseEvent* b : {&d->Base(), &s->Base()}) {
    EXPECT_TRUE(IsUuid4(b->UUID)) << b->UUID;
    EXPECT_GE(b->Timestamp, before);
    EXPECT_LE(b->Timestamp, after);
    EXPECT_EQ(b->ID, 0);
    EXPECT_FALSE(b->Processed);
  }
  EXPECT_NE(d->UUID, s->UUID);
}

// Both "unknown" and the empty state map to "Unknown state"; the other known states get their own
// message codes.
TEST(Events, SegmentMessages) {
  for (auto [state, message] : {std::pair{"alarm", "segment_alarm_mode"},
                                {"error", "segment_error_state"},
                                {"normal", "segment_normal_state"},
                                {"service_mode", "segment_service_mode"},
                                {"unknown", "Unknown state"},
                                {"", "Unknown state"}}) {
    EXPECT_EQ(MessageBySegmentState(state), message) << state;
  }
}

// Four log fields in fixed order: the object id under its kind's key, the state, "ts" as RFC 3339
// text and the event type.
TEST(Events, LogFieldsAndClone) {
  auto d = NewStateEvent(4, "alarm", "x", std::nullopt);
  log::Fields f = d->LogFields();
  ASSERT_EQ(f.size(), 4u);
  EXPECT_EQ(f[0].key, "device_id");
  EXPECT_EQ(f[0].value, "4");
  EXPECT_EQ(f[1].value, "alarm");
  EXPECT_EQ(f[2].key, "ts");
  EXPECT_EQ(f[2].value, FormatRfc3339(d->Timestamp));
  EXPECT_EQ(f[3].value, "Device state");

  auto s = NewSegmentEvent(6, "n", "normal", std::nullopt);
  EXPECT_EQ(s->LogFields()[0].key, "segment_id");
  EXPECT_EQ(s->LogFields()[3].value, "Segment state");

  // Clone goes through the shared base pointer yet yields a separate event of the same kind, so
  // editing the copy leaves the original untouched.
  EventPtr shared = d;
  auto copy = shared->Clone();
  copy->Base().Message = "changed";
  EXPECT_EQ(d->Message, "x");
  EXPECT_EQ(copy->Type(), "Device state");
}

// Event parameters are only built from a device; a null device gives an empty optional.
TEST(Events, DeviceParametersOnlyWithADevice) {
  EXPECT_FALSE(NewDeviceEventParameters(nullptr).has_value());
}

class EventQueries : public testing::FixedZone {};

// A "user" object in the body is ignored, so User stays empty. Filters and the paging and order
// fields are read as given.
TEST_F(EventQueries, RequestFromClientIgnoresUser) {
  GetEventsRequest r;
  ASSERT_TRUE(FromJson(Doc(R"({"begin": 100, "end": 200, "event_types": ["Device state"],
    "page": 2, "count": 50, "order_by": "timestamp", "order_type": "desc",
    "user": {"id": "intruder", "access": {"group": "admin"}},
    "filters": {"event_state": ["alarm"], "q5_device_port_name": ["relay"], "processed": false}})"),
                       r));
  EXPECT_EQ(r.Begin, 100);
  EXPECT_EQ(r.End, 200);
  EXPECT_EQ(r.EventTypes, std::vector<std::string>{"Device state"});
  EXPECT_EQ(r.Page, 2);
  EXPECT_EQ(r.Count, 50);
  EXPECT_EQ(r.OrderBy, "timestamp");
  EXPECT_EQ(r.OrderType, "desc");
  EXPECT_FALSE(r.User.has_value());
  ASSERT_TRUE(r.Filters.has_value());
  EXPECT_EQ(r.Filters->EventState, std::vector<std::string>{"alarm"});
  EXPECT_EQ(r.Filters->Q5DevicePortName, std::vector<std::string>{"relay"});
  EXPECT_EQ(r.Filters->Processed, std::optional<bool>(false));

  GetEventsRequest no_filter;
  // A null "processed" still creates the filter object but leaves Processed empty, meaning no
  // filter on that flag.
  ASSERT_TRUE(FromJson(Doc(R"({"filters": {"processed": null}})"), no_filter));
  EXPECT_FALSE(no_filter.Filters->Processed.has_value());

  // Rejected: a page of 4294967296, which is 2^32 and too big for the page field; event_types
  // given as a string; a non-boolean processed flag; and filters given as an array.
  for (std::string_view bad : {R"({"page": 4294967296})", R"({"event_types": "alarm"})",
                               R"({"filters": {"processed": "yes"}})", R"({"filters": []})"}) {
    GetEventsRequest ignored;
    EXPECT_FALSE(FromJson(Doc(bad), ignored)) << bad;
  }
}

TEST_F(EventQueries, FilterValuesAndResponse) {
  FilterValues v{.SegmentName = {"a"}, .Q5DevicePortName = {"p"}};
  // Every filter list is written, with unset ones as empty arrays, and the record reads back
  // equal.
  EXPECT_EQ(bj::value(ToJson(v)), Doc(R"({"segment_name": ["a"], "device_addr": [],
    "circle_id": [], "q5_device_type": [], "q5_device_id": [], "q5_device_port_id": [],
    "q5_device_name": [], "q5_device_port_name": ["p"]})"));
  FilterValues back;
  ASSERT_TRUE(FromJson(bj::value(ToJson(v)), back));
  EXPECT_EQ(back, v);

  // The response writes "page_number" and "count" as given and embeds each event exactly as that
  // event's own ToJson would write it.
  GetEventResponse response{
      .Events = {std::make_shared<DeviceStateEvent>(DeviceEvent())}, .PageNumber = 2, .Count = 31};
  bj::object doc = ToJson(response);
  EXPECT_EQ(doc.at("page_number"), 2);
  EXPECT_EQ(doc.at("count"), 31);
  ASSERT_EQ(doc.at("events").as_array().size(), 1u);
  EXPECT_EQ(doc.at("events").as_array()[0], bj::value(DeviceEvent().ToJson()));
}

}  // namespace
}  // namespace norvane::types
