/*
 * Tests a Segment's JSON form, how its state is derived from a member device's state, and its log
 * fields. ToJson writes the member ids and also each loaded member device in full. FromJson
 * rebuilds only the id list and leaves Devices empty. Times are written at the fixed +02:00 offset
 * with fractional seconds kept.
 */
#include "types/segments/segment.hpp"

#include <gtest/gtest.h>

#include <boost/json.hpp>

#include "types/devices/device_json.hpp"
#include "types/testing/fixed_zone.hpp"
#include "types/testing/stub_device.hpp"
#include "util/json.hpp"

namespace norvane::types {
namespace {

namespace bj = boost::json;
bj::value Doc(std::string_view text) {
  return *jsonio::Parse(text);
}

class SegmentJson : public testing::FixedZone {};

TEST_F(SegmentJson, WritesMembersTwiceAndReadsOnlyTheIds) {
  auto member = std::make_shared<testing::StubDevice>(5, "10.0.0.5");
  Segment s{.ID = 2,
            .State = "alarm",
            .Name = "floor 1",
            .Description = "east wing",
            .DeviceIDs = {5, 9},
            .Devices = {member},
            .LastUpdatedTimestamp = *ParseRfc3339("2024-01-01T00:00:00Z"),
            .CreatedTimestamp = *ParseRfc3339("2023-12-31T22:00:00Z"),
            .LastStateTimestamp = *ParseRfc3339("2024-01-01T00:00:01.5Z")};
  // 22:00 UTC becomes midnight at +02:00 on the next day, and the 1.5 s timestamp keeps its
  // fraction.
  bj::object expected = Doc(R"({"id": 2, "state": "alarm", "name": "floor 1",
    "description": "east wing", "devices_ids": [5, 9], "devices": [],
    "updated_at": "2024-01-01T02:00:00+02:00", "created_at": "2024-01-01T00:00:00+02:00",
    "last_state_at": "2024-01-01T02:00:01.5+02:00"})")
                            .as_object();
  // The devices entry comes from DeviceToJson so the expectation follows the device format. Only
  // member 5 is loaded, while the id list names both 5 and 9.
  expected["devices"] = bj::array{bj::value(DeviceToJson(*member))};
  EXPECT_EQ(bj::value(ToJson(s)), bj::value(expected));

  Segment back;
  ASSERT_TRUE(FromJson(bj::value(ToJson(s)), back));
  EXPECT_EQ(back.DeviceIDs, s.DeviceIDs);
  EXPECT_TRUE(back.Devices.empty()) << "members come from devices_ids only";
  EXPECT_EQ(back.Name, "floor 1");
  EXPECT_EQ(back.State, "alarm");
  EXPECT_EQ(back.LastStateTimestamp, s.LastStateTimestamp);

  // Rejected: a non-integer id in devices_ids, devices_ids that is not an array, a non-string
  // name, and a document that is not an object.
  for (std::string_view bad : {R"({"devices_ids": [1, "2"]})", R"({"devices_ids": 3})",
                               R"({"name": false})", R"("segment")"}) {
    Segment ignored;
    EXPECT_FALSE(FromJson(Doc(bad), ignored)) << bad;
  }
}

TEST(Segment, StateFollowsTheDecidingMember) {
  // Alarm-like device states give an alarm segment, while service and disabled states count as
  // normal. Anything else, including an empty string or different capitalisation, is unknown.
  for (auto [device, segment] : {std::pair{"alarm", "alarm"},
                                 {"block_opened", "alarm"},
                                 {"missed", "alarm"},
                                 {"device_unavailable", "alarm"},
                                 {"error", "error"},
                                 {"normal", "normal"},
                                 {"deactivated", "normal"},
                                 {"service_mode", "normal"},
                                 {"alarms_disabled", "normal"},
                                 {"unknown", "unknown"},
                                 {"", "unknown"},
                                 {"Alarm", "unknown"}}) {
    EXPECT_EQ(SegmentStateByDeviceState(State(device)), segment) << device;
  }
}

TEST(Segment, LogFields) {
  Segment s{.ID = 3, .State = "normal", .DeviceIDs = {1, 2}};
  log::Fields f = s.LogFields();
  ASSERT_EQ(f.size(), 3u);
  EXPECT_EQ(f[0].key, "segment_id");
  EXPECT_EQ(f[0].value, "3");
  EXPECT_EQ(f[1].key, "state");
  EXPECT_EQ(f[2].key, "devices_ids");
  // The id list is logged space-separated inside brackets.
  EXPECT_EQ(f[2].value, "[1 2]");
}

}  // namespace
}  // namespace norvane::types
