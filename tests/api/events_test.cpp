// The event journal through the API processor: every operation shows, marks and removes only
// what the caller may see.

#include "api/api_test_base.hpp"

namespace norvane::api {
namespace {

using testing::SessionOf;

// Events of this suite lie in 2031, one minute apart, so a time range selects them alone.
constexpr int64_t kBase = 1924992000;  // 2031-01-01T00:00:00Z
// One event lies in the past, found by a range that ends "now" (an end of 0).
constexpr int64_t kPast = 1577836800;  // 2020-01-01T00:00:00Z
// The operator session holds only the allowed device and segment, so events on the other ids are
// exactly the ones it must not see or change.
constexpr int64_t kAllowedDevice = 41, kOtherDevice = 42, kAllowedSegment = 51, kOtherSegment = 52;

// Stores the suite's events once, in SetUpTestSuite, and every test reads that shared journal; a
// test that stores an extra event removes it again.
class EventsTest : public testing::ApiTest {
 public:
  static void SetUpTestSuite() {
    ApiTest::SetUpTestSuite();
    auto& events = db_->EventsStorage();
    // Minute i: device events d0..d5 alternate between the allowed and the other device; then
    // segment events g0 (allowed segment) and g1 (other segment).
    for (int i = 0; i < 6; ++i) {
      types::DeviceStateEvent e;
      e.Timestamp = At(i);
      // Odd minutes go to the other device, so d1, d3 and d5 are hidden from the operator while
      // d0, d2 and d4 are visible.
      e.DeviceID = i % 2 ? kOtherDevice : kAllowedDevice;
      e.State = "alarm";
      e.Message = "d" + std::to_string(i);
      ASSERT_TRUE(events.AddDeviceStateEvent(e));
    }
    for (int i = 0; i < 2; ++i) {
      types::SegmentEvent e;
      e.Timestamp = At(6 + i);
      // i = 0 gives g0 on the allowed segment "Hall" at minute 6; i = 1 gives g1 on the other
      // segment "Yard" at minute 7, the newest event of the suite.
      e.SegmentID = i ? kOtherSegment : kAllowedSegment;
      e.SegmentName = i ? "Yard" : "Hall";
      e.State = "alarm";
      e.Message = "g" + std::to_string(i);
      ASSERT_TRUE(events.AddSegmentStateEvent(e));
    }
    // p0 lies outside the hour after kBase, so only a range reaching back to 2020 and ending at
    // "now" finds it.
    types::DeviceStateEvent past;
    past.Timestamp = TimePoint(std::chrono::seconds(kPast));
    past.DeviceID = kAllowedDevice;
    past.State = "normal";
    past.Message = "p0";
    ASSERT_TRUE(events.AddDeviceStateEvent(past));
  }

  // Offsets kBase by whole minutes, for example At(7) = kBase + 420.
  static TimePoint At(int minute) { return TimePoint(std::chrono::seconds(kBase + 60 * minute)); }

  // Returns the id of the first row the query yields for that message; the dereference assumes the
  // event exists.
  static int64_t IDOf(const std::string& message) {
    return std::stoll(*database_->Scalar("SELECT id FROM events WHERE msg = $1", {message}));
  }

  // Keeps the order the processor returned, so comparisons also check newest-first sorting.
  static std::vector<std::string> Messages(const std::vector<types::EventPtr>& events) {
    std::vector<std::string> out;
    for (const auto& e : events) out.push_back(e->Base().Message);
    return out;
  }

  // The window kBase..kBase+3600 holds all eight 2031 events (minutes 0 to 7) but neither p0 nor
  // an event stored at the current time.
  types::GetEventsRequest Request(int page, int count) {
    types::GetEventsRequest r;
    r.Begin = kBase;
    r.End = kBase + 3600;
    r.Page = page;
    r.Count = count;
    return r;
  }

  const types::Session admin_ = SessionOf("admin");
  // Holds only the allowed device and segment, while admin_ has no lists and relies on its group.
  const types::Session operator_ = SessionOf("operator", {kAllowedDevice}, {kAllowedSegment});
};

TEST_F(EventsTest, TimeRangeListsOnlyVisibleEventsNewestFirst) {
  struct Case {
    std::string_view name;
    types::Session session;
    std::vector<std::string> types;
    std::vector<std::string> messages;
  };
  // The operator sees d0, d2, d4 and g0; the type filter then drops g0, a session with no segment
  // list loses every segment event, and a guest holding only the other segment sees g1 alone.
  const Case cases[] = {
      {"admin", admin_, {}, {"g1", "g0", "d5", "d4", "d3", "d2", "d1", "d0"}},
      {"operator", operator_, {}, {"g0", "d4", "d2", "d0"}},
      {"operator_device_events", operator_, {"Device state"}, {"d4", "d2", "d0"}},
      {"device_only", SessionOf("operator", {kAllowedDevice}), {}, {"d4", "d2", "d0"}},
      {"other_group", SessionOf("guest", {}, {kOtherSegment}), {}, {"g1"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // An empty type list means every type.
    auto events = processor_->GetEventsByTypesAndTimeRange(c.session, kBase, kBase + 3600, c.types);
    ASSERT_TRUE(events) << events.error()->Error();
    EXPECT_EQ(Messages(*events), c.messages);
  }
  // An end of 0 means "now"; the 2031 events lie in the future and fall outside, so of the suite's
  // events only p0 remains.
  auto until_now = processor_->GetEventsByTypesAndTimeRange(operator_, kPast - 60, 0, {});
  ASSERT_TRUE(until_now);
  EXPECT_EQ(Messages(*until_now), std::vector<std::string>{"p0"});
}

TEST_F(EventsTest, FilteredPageCountsWhatTheCallerMaySee) {
  struct Case {
    std::string_view name;
    types::Session session;
    int page, count;
    std::vector<std::string> messages;
    int total;
  };
  // Admin sees 8 events, and with 3 per page, page 3 holds items 7 and 8: d1 and d0. The operator
  // sees 4, so its page 2 holds only the fourth, d0.
  const Case cases[] = {
      {"admin_first_page", admin_, 1, 3, {"g1", "g0", "d5"}, 8},
      {"admin_last_page", admin_, 3, 3, {"d1", "d0"}, 8},
      {"operator_first_page", operator_, 1, 3, {"g0", "d4", "d2"}, 4},
      {"operator_second_page", operator_, 2, 3, {"d0"}, 4},
      // Only the group "admin" sees everything; any other group is held to its lists.
      {"other_group", SessionOf("guest", {kOtherDevice}), 1, 10, {"d5", "d3", "d1"}, 3},
      {"no_lists", SessionOf("operator"), 1, 10, {}, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto request = Request(c.page, c.count);
    // The user of the request is always the session's, whatever the caller put there.
    request.User = admin_.User;
    auto page = processor_->GetEventsByFilter(c.session, request);
    ASSERT_TRUE(page) << page.error()->Error();
    EXPECT_EQ(Messages(page->Events), c.messages);
    // Count is the total the caller may see across all pages, not the size of this page.
    EXPECT_EQ(page->Count, c.total);
    EXPECT_EQ(page->PageNumber, c.page);
  }

  auto until_now = Request(1, 10);
  until_now.Begin = kPast - 60;
  until_now.End = 0;
  auto past = processor_->GetEventsByFilter(operator_, until_now);
  ASSERT_TRUE(past) << past.error()->Error();
  EXPECT_EQ(Messages(past->Events), std::vector<std::string>{"p0"});
  EXPECT_EQ(past->Count, 1);

  auto bad_order = Request(1, 3);
  // An unknown order type reaches storage and comes back as a storage error, and the failure is
  // logged once.
  bad_order.OrderType = "sideways";
  auto refused = processor_->GetEventsByFilter(admin_, bad_order);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error()->Type(), error_types::kStorageError);
  EXPECT_EQ(refused.error()->Message(), "unknown order type sideways");
  EXPECT_EQ(sink_->Count("Couldn't get devices events"), 1u);
}

// "Until now" takes in what was stored earlier in the current second; a "now" cut down to whole
// seconds left a just-stored alarm out of the journal.
TEST_F(EventsTest, UntilNowIncludesWhatWasJustStored) {
  types::DeviceStateEvent e;
  // Carries sub-second precision, so the event lands later than "now" truncated to whole seconds.
  e.Timestamp = Clock::now();
  e.DeviceID = kAllowedDevice;
  e.State = "alarm";
  e.Message = "just now";
  ASSERT_TRUE(db_->EventsStorage().AddDeviceStateEvent(e));
  auto request = Request(1, 10);
  // Whole seconds, one minute back; with End = 0 the range runs up to the current moment.
  request.Begin =
      std::chrono::duration_cast<std::chrono::seconds>(Clock::now().time_since_epoch()).count() -
      60;
  request.End = 0;
  auto page = processor_->GetEventsByFilter(admin_, request);
  auto ranged = processor_->GetEventsByTypesAndTimeRange(admin_, request.Begin, 0, {});
  // Removed before the checks, so a failing assertion below cannot leave the event in the shared
  // journal.
  ASSERT_TRUE(db_->EventsStorage().RemoveEventByID(IDOf("just now")));

  ASSERT_TRUE(page) << page.error()->Error();
  EXPECT_EQ(Messages(page->Events), std::vector<std::string>{"just now"});
  ASSERT_TRUE(ranged) << ranged.error()->Error();
  EXPECT_EQ(Messages(*ranged), std::vector<std::string>{"just now"});
}

TEST_F(EventsTest, FilterValuesAreTheSameForEveryone) {
  // Takes no session: every caller gets the same names, including "Yard" from a segment the
  // operator may not see.
  auto values = processor_->GetEventsFilterValues();
  ASSERT_TRUE(values) << values.error()->Error();
  EXPECT_NE(std::ranges::find(values->SegmentName, "Yard"), values->SegmentName.end());
  EXPECT_NE(std::ranges::find(values->SegmentName, "Hall"), values->SegmentName.end());
}

struct MarkCase {
  std::string_view name;
  /// Message of the event, or an id given directly when empty.
  std::string message;
  // Used only when message is empty.
  int64_t id;
  bool admin;
  /// Empty for success; "forbidden" stands for the shared value.
  std::string_view mark_error;
  // Empty for a successful removal, in the same way as mark_error.
  std::string_view remove_error;
  // Lets gtest name a failing parameter by its case name.
  friend void PrintTo(const MarkCase& c, std::ostream* os) { *os << c.name; }
};

class EventMarking : public EventsTest, public ::testing::WithParamInterface<MarkCase> {
 protected:
  bool Processed(int64_t id) {
    // Compares the boolean's text form against "true"; a missing row yields no value and therefore
    // false.
    return database_->Scalar("SELECT processed::text FROM events WHERE id = $1",
                             {std::to_string(id)}) == "true";
  }
  bool Exists(int64_t id) {
    return database_->Scalar("SELECT count(*) FROM events WHERE id = $1", {std::to_string(id)}) ==
           "1";
  }
  // The forbidden case compares against the shared ErrForbidden error itself, while every other
  // case compares only the error type.
  static void ExpectError(const ApiStatus& status, std::string_view expected) {
    if (expected.empty()) {
      EXPECT_TRUE(status) << status.error()->Error();
      return;
    }
    ASSERT_FALSE(status);
    if (expected == error_types::kForbidden) {
      EXPECT_EQ(status.error(), ErrForbidden) << "the shared value, which is answered with 403";
    } else {
      EXPECT_EQ(status.error()->Type(), expected);
    }
  }
};

TEST_P(EventMarking, MarksAndRemovesOnlyVisibleEvents) {
  const auto& c = GetParam();
  const auto& session = c.admin ? admin_ : operator_;
  // Events named by message are looked up in the stored journal, and raw ids test the bounds
  // checks.
  const int64_t id = c.message.empty() ? c.id : IDOf(c.message);

  ExpectError(processor_->SetEventProcessed(session, id), c.mark_error);
  // Missing, zero and negative ids have no row, so they have no processed flag to inspect.
  if (id > 0 && Exists(id)) {
    EXPECT_EQ(Processed(id), c.mark_error.empty());
  }
  if (c.mark_error == error_types::kForbidden) {
    EXPECT_EQ(sink_->Count("set event processed forbidden"), 1u);
  }

  // Runs after marking, on the same id; removing the missing id 987654321 still succeeds.
  ExpectError(processor_->RemoveEventByID(session, id), c.remove_error);
  if (!c.message.empty()) {
    // An event stays stored only when its removal was refused.
    EXPECT_EQ(Exists(id), !c.remove_error.empty());
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, EventMarking,
    ::testing::Values(MarkCase{"own_device_event", "d2", 0, false, "", ""},
                      MarkCase{"own_segment_event", "g0", 0, false, "", ""},
                      MarkCase{"other_device_event", "d3", 0, false, "forbidden", "forbidden"},
                      MarkCase{"other_segment_event", "g1", 0, false, "forbidden", "forbidden"},
                      MarkCase{"admin_any_event", "d1", 0, true, "", ""},
                      MarkCase{"missing_event", "", 987654321, false, "event_not_found", ""},
                      MarkCase{"zero_id", "", 0, true, "incorrect_id", "incorrect_id"},
                      MarkCase{"negative_id", "", -5, true, "incorrect_id", "incorrect_id"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace norvane::api
