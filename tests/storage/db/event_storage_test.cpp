#include "storage/db/event_storage.hpp"

#include <gtest/gtest.h>

#include "storage/storage_test_base.hpp"

namespace norvane::storage::db {
namespace {

using types::DeviceStateEvent;
using types::SegmentEvent;

// Events of this suite live in 2030, one minute apart, so the time range selects them alone.
constexpr int64_t kBase = 1893456000;  // 2030-01-01T00:00:00Z

TimePoint At(int64_t minute) {
  return TimePoint(std::chrono::seconds(kBase + 60 * minute));
}

class EventStorageTest : public testing::StorageTest {
 protected:
  static void SetUpTestSuite() {
    testing::StorageTest::SetUpTestSuite();
    auto& events = db_->EventsStorage();
    // 60 device events: devices 1..3 in turn, messages m00..m59, every 7th processed.
    for (int i = 0; i < 60; ++i) {
      DeviceStateEvent e;
      e.Timestamp = At(i);
      e.DeviceID = 1 + i % 3;
      e.State = i % 2 ? "alarm" : "normal";
      e.Message = (i < 10 ? "m0" : "m") + std::to_string(i);
      e.DeviceParameters =
          types::DeviceEventParameters{.DeviceType = "q5_device_port",
                                       .DeviceAddr = "addr" + std::to_string(i % 2),
                                       .Q5DeviceName = "name",
                                       .Q5CircleID = "c1",
                                       .Q5DeviceID = "d" + std::to_string(i % 4),
                                       .Q5DeviceType = "GX",
                                       .Q5PortID = "p1",
                                       .Q5PortDeviceName = "pn"};
      ASSERT_TRUE(events.AddDeviceStateEvent(e));
    }
    for (auto [minute, name] : {std::pair{60, "Hall"}, {61, "Yard"}, {62, ""}}) {
      SegmentEvent e;
      e.Timestamp = At(minute);
      e.SegmentID = 9;
      e.SegmentName = name;
      e.State = "alarm";
      e.Message = "segment_alarm_mode";
      ASSERT_TRUE(events.AddSegmentStateEvent(e));
    }
    database_->Query(
        "UPDATE events SET processed = true, processed_at = now() WHERE msg IN ('m07', 'm14', "
        "'m21', 'm28', 'm35', 'm42', 'm49', 'm56')");
  }

  storage::EventsStorage& events() { return db_->EventsStorage(); }

  types::GetEventsRequest Request() {
    types::GetEventsRequest r;
    r.Begin = kBase;
    r.End = kBase + 7200;
    r.Page = 1;
    r.Count = 100;
    return r;
  }
  static std::vector<std::string> Messages(const EventsList& list) {
    std::vector<std::string> out;
    for (const auto& e : list) out.push_back(e->Base().Message);
    return out;
  }
};

TEST_F(EventStorageTest, DeviceEventRoundTripsWithItsParameters) {
  auto r = Request();
  r.Filters = types::GetEventsFilters{.Q5DeviceID = {"d3"}};
  r.OrderBy = "msg";
  r.OrderType = "ASC";
  auto page = events().GetEventsByFilter(r);
  ASSERT_TRUE(page) << page.error().Message();
  ASSERT_FALSE(page->Events.empty());
  auto by_id = events().GetEventByID(page->Events[0]->Base().ID);
  ASSERT_TRUE(by_id && *by_id);
  auto* device_event = dynamic_cast<const DeviceStateEvent*>(by_id->get());
  ASSERT_NE(device_event, nullptr);
  EXPECT_EQ(device_event->Message, "m03");
  EXPECT_EQ(device_event->Timestamp, At(3));
  EXPECT_EQ(device_event->DeviceID, 1);
  EXPECT_EQ(device_event->State, types::State("alarm"));
  EXPECT_EQ(device_event->EventType, "Device state");
  EXPECT_TRUE(device_event->UUID.empty());
  ASSERT_TRUE(device_event->DeviceParameters);
  EXPECT_EQ(device_event->DeviceParameters->Q5DeviceID, "d3");
  EXPECT_EQ(device_event->DeviceParameters->DeviceAddr, "addr1");
  EXPECT_EQ(device_event->DeviceParameters->Q5PortDeviceName, "pn");

  auto missing = events().GetEventByID(99999999);
  ASSERT_TRUE(missing);
  EXPECT_EQ(*missing, nullptr);
}

TEST_F(EventStorageTest, OrderingPagingAndTotal) {
  auto r = Request();
  r.OrderBy = "msg";
  r.OrderType = "ASC";
  r.EventTypes = {"Device state"};
  r.Page = 3;
  r.Count = 20;
  auto page = events().GetEventsByFilter(r);
  ASSERT_TRUE(page) << page.error().Message();
  EXPECT_EQ(page->Total, 60);
  ASSERT_EQ(page->Events.size(), 20u);
  EXPECT_EQ(page->Events.front()->Base().Message, "m40");
  EXPECT_EQ(page->Events.back()->Base().Message, "m59");

  r = Request();
  r.Count = 0;
  page = events().GetEventsByFilter(r);
  ASSERT_TRUE(page);
  EXPECT_TRUE(page->Events.empty());
  EXPECT_EQ(page->Total, 63);
  EXPECT_EQ(r.OrderBy, "stamp");  // defaults written back
  EXPECT_EQ(r.OrderType, "DESC");

  r = Request();
  r.Page = 0;
  auto negative = events().GetEventsByFilter(r);
  ASSERT_FALSE(negative);
  EXPECT_TRUE(negative.error().Message().starts_with("Couldn't get events by filter: "));
}

TEST_F(EventStorageTest, OrderColumnAndDirectionComeOnlyFromTheFixedLists) {
  struct Case {
    std::string order_by, order_type, error;
  };
  for (const auto& c :
       {Case{"descr", "ASC", "unknown order value descr"},
        Case{"msg", "asc", "unknown order type asc"},
        Case{"stamp; DROP TABLE events", "", "unknown order value stamp; DROP TABLE events"},
        Case{"msg", "ASC, id", "unknown order type ASC, id"}}) {
    auto r = Request();
    r.OrderBy = c.order_by;
    r.OrderType = c.order_type;
    auto page = events().GetEventsByFilter(r);
    ASSERT_FALSE(page) << c.order_by;
    EXPECT_EQ(page.error().Message(), c.error);
  }
  EXPECT_EQ(database_->Scalar("SELECT count(*) FROM events"), "63");
}

TEST_F(EventStorageTest, EveryFilterClauseNarrowsTheResult) {
  struct Case {
    std::string_view name;
    std::function<void(types::GetEventsRequest&)> set;
    int64_t total;
  };
  auto filters = [](auto f) {
    return [f](types::GetEventsRequest& r) {
      r.Filters = types::GetEventsFilters{};
      f(*r.Filters);
    };
  };
  const Case cases[] = {
      {"types", [](auto& r) { r.EventTypes = {"Segment state"}; }, 3},
      {"both_types",
       [](auto& r) {
         r.EventTypes = {"Segment state", "Device state"};
       },
       63},
      {"segment_name", filters([](auto& f) {
         f.SegmentName = {"Hall", "Yard"};
       }),
       2},
      {"event_state", filters([](auto& f) { f.EventState = {"normal"}; }), 30},
      {"device_addr", filters([](auto& f) { f.DeviceAddr = {"addr0"}; }), 30},
      {"circle_id", filters([](auto& f) { f.CircleID = {"c1"}; }), 60},
      {"q5_device_id", filters([](auto& f) {
         f.Q5DeviceID = {"d0", "d1"};
       }),
       30},
      {"q5_device_type", filters([](auto& f) { f.Q5DeviceType = {"GX"}; }), 60},
      {"q5_device_name", filters([](auto& f) { f.Q5DeviceName = {"other"}; }), 0},
      {"q5_device_port_name", filters([](auto& f) { f.Q5DevicePortName = {"pn"}; }), 60},
      {"q5_device_port_id", filters([](auto& f) { f.Q5DevicePortID = {"p1"}; }), 60},
      {"processed", filters([](auto& f) { f.Processed = true; }), 8},
      {"unprocessed", filters([](auto& f) { f.Processed = false; }), 55},
      {"combined", filters([](auto& f) {
         f.EventState = {"alarm"};
         f.DeviceAddr = {"addr1"};
         f.Processed = true;
       }),
       4},
      {"time_range", [](auto& r) { r.End = kBase + 60 * 9; }, 10},
      {"hostile_value", filters([](auto& f) { f.SegmentName = {"x' OR '1'='1"}; }), 0},
  };
  for (const auto& c : cases) {
    auto r = Request();
    c.set(r);
    auto page = events().GetEventsByFilter(r);
    ASSERT_TRUE(page) << c.name << ": " << page.error().Message();
    EXPECT_EQ(page->Total, c.total) << c.name;
    EXPECT_EQ(static_cast<int64_t>(page->Events.size()), c.total) << c.name;
  }
}

TEST_F(EventStorageTest, OperatorsSeeOnlyTheirAllowedObjects) {
  auto with_user = [&](std::string group, std::vector<int64_t> devices,
                       std::vector<int64_t> segments) {
    auto r = Request();
    types::User user;
    user.AccessConfig = types::AccessConfig{.Group = std::move(group),
                                            .AllowedDeviceIDs = std::move(devices),
                                            .AllowedSegmentIDs = std::move(segments)};
    r.User = user;
    auto page = events().GetEventsByFilter(r);
    EXPECT_TRUE(page) << page.error().Message();
    return page ? page->Total : -1;
  };
  EXPECT_EQ(with_user("admin", {}, {}), 63);
  EXPECT_EQ(with_user("operator", {1, 2}, {}), 40);
  EXPECT_EQ(with_user("operator", {}, {9}), 3);
  EXPECT_EQ(with_user("operator", {3}, {9}), 23);
  EXPECT_EQ(with_user("operator", {}, {}), 0);
}

TEST_F(EventStorageTest, TimeRangeIncludesBothEndsNewestFirst) {
  auto list = events().GetEventsByTypesAndTimeRange(kBase + 60, kBase + 180, {});
  ASSERT_TRUE(list) << list.error().Message();
  EXPECT_EQ(Messages(*list), (std::vector<std::string>{"m03", "m02", "m01"}));
  auto typed = events().GetEventsByTypesAndTimeRange(kBase + 60, kBase + 180,
                                                     {"Device state", "Segment state"});
  ASSERT_TRUE(typed);
  EXPECT_EQ(Messages(*typed), Messages(*list));
  auto segments = events().GetEventsByTypesAndTimeRange(kBase, kBase + 7200, {"Segment state"});
  ASSERT_TRUE(segments);
  ASSERT_EQ(segments->size(), 3u);
  auto* segment_event = dynamic_cast<const SegmentEvent*>(segments->front().get());
  ASSERT_NE(segment_event, nullptr);
  EXPECT_EQ(segment_event->SegmentID, 9);
  EXPECT_EQ(segment_event->SegmentName, "");
  EXPECT_EQ(segment_event->State, "alarm");
  EXPECT_FALSE(segment_event->DeviceParameters);
}

TEST_F(EventStorageTest, DistinctFilterValuesReplaceEmptyByAll) {
  auto values = events().GetUniqueFilterValues();
  ASSERT_TRUE(values && *values);
  EXPECT_EQ((*values)->SegmentName, (std::vector<std::string>{"@all", "Hall", "Yard"}));
  EXPECT_EQ((*values)->DeviceAddr, (std::vector<std::string>{"@all", "addr0", "addr1"}));
  EXPECT_EQ((*values)->Q5DeviceID, (std::vector<std::string>{"@all", "d0", "d1", "d2", "d3"}));
  EXPECT_EQ((*values)->Q5DevicePortName, (std::vector<std::string>{"@all", "pn"}));
}

TEST_F(EventStorageTest, UnknownEventTypesAreLeftOut) {
  database_->Query(
      "INSERT INTO events (stamp, event_type, msg) VALUES (to_timestamp($1), "
      "'Camera state', 'odd')",
      {std::to_string(kBase + 30)});
  auto list = events().GetEventsByTypesAndTimeRange(kBase, kBase + 7200, {});
  ASSERT_TRUE(list);
  EXPECT_EQ(list->size(), 63u);
  auto id = database_->Scalar("SELECT id FROM events WHERE msg = 'odd'");
  auto odd = events().GetEventByID(std::stoll(*id));
  ASSERT_TRUE(odd);
  EXPECT_EQ(*odd, nullptr);
  database_->Query("DELETE FROM events WHERE msg = 'odd'");
}

TEST_F(EventStorageTest, ProcessedMarkAndRemoval) {
  DeviceStateEvent e;
  e.Timestamp = At(-5);
  e.DeviceID = 77;
  e.State = "normal";
  e.Message = "temp";
  ASSERT_TRUE(events().AddDeviceStateEvent(e));
  int64_t id = std::stoll(*database_->Scalar("SELECT id FROM events WHERE msg = 'temp'"));
  ASSERT_TRUE(events().SetEventProcessed(id));
  auto marked = events().GetEventByID(id);
  ASSERT_TRUE(marked && *marked);
  EXPECT_TRUE((*marked)->Base().Processed);
  EXPECT_GT((*marked)->Base().ProcessedAt, TimePoint{});

  ASSERT_TRUE(events().RemoveEventByID(id));
  auto missing = events().SetEventProcessed(id);
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().Is(kErrEventNotFound));
  EXPECT_TRUE(events().RemoveEventByID(id));
}

}  // namespace
}  // namespace norvane::storage::db
