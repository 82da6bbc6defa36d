/*
 * Checks the JSON form of devices. DeviceToJson writes a stub device tree with its nested
 * subdevices, and ToJson and FromJson carry the common BaseDevice fields both ways. FromJson
 * leaves subdevices, missing keys and null keys as they were, and its errors name the offending
 * key. The small request, response and event parameter records get the same treatment, each with
 * its exact key set.
 */
#include "types/devices/device_json.hpp"

#include <gtest/gtest.h>

#include <boost/json.hpp>

#include "types/testing/fixed_zone.hpp"
#include "types/testing/stub_device.hpp"
#include "util/json.hpp"

namespace norvane::types {
namespace {

using testing::StubDevice;
namespace bj = boost::json;

// Parses a fixed RFC 3339 text into a time point; the optional is dereferenced unchecked, so
// inputs must be valid.
TimePoint At(std::string_view rfc3339) {
  return *ParseRfc3339(rfc3339);
}

bj::value Doc(std::string_view text) {
  return *jsonio::Parse(text);
}

class DeviceJson : public testing::FixedZone {};

TEST_F(DeviceJson, WholeTreeWithParamsAndCommands) {
  // The stub's second constructor argument shows up as the "addr" key in the output.
  auto sub = std::make_shared<StubDevice>(2, "10.0.0.2");
  sub->GetBaseDevice().ParentDeviceID = 1;
  sub->GetBaseDevice().LastState = "missed";
  // WithSubs builds a parent stub that holds the given children as its subdevices.
  auto top = StubDevice::WithSubs(1, {sub});
  BaseDevice& b = top->GetBaseDevice();
  b.Description = "hall";
  b.ConnectionTimeout = std::chrono::seconds(5);
  b.LastState = "alarm";
  b.StateDescription = "device_alarm";
  b.AlarmActive = true;
  b.MainParentID = 1;
  b.MainDeviceDescription = "hall";
  b.DeviceInternalAddr = "1.2";
  b.ServiceMode = true;
  b.Controllable = true;
  b.SupportedCommands = {{"on", "On", "switch on"}};
  b.LastUpdatedTimestamp = At("2024-03-01T10:00:00.5Z");
  b.CreatedTimestamp = At("2024-03-01T10:00:00Z");
  b.LastStateTimestamp = At("2024-03-01T10:00:00.123456789Z");

  // Timeout is written in nanoseconds: 5 s becomes 5000000000. "parentID" is written only for the
  // child, whose parent is 1, and "supported_commands" only when the list is non-empty. Zero time
  // points print as "0001-01-01T00:00:00Z" with no zone offset, while set times keep their
  // nanosecond fraction.
  EXPECT_EQ(bj::value(DeviceToJson(*top)), Doc(R"({
    "id": 1, "description": "hall", "connection_timeout": 5000000000, "device_type": "stub",
    "subdevices": [{
      "id": 2, "description": "", "connection_timeout": 0, "device_type": "stub",
      "last_state": "missed", "state_description": "", "alarm_active": false,
      "main_parent_id": 0, "main_device_description": "", "device_internal_addr": "",
      "service_mode": false, "alarms_disabled": false, "parentID": 1, "controllable": false,
      "updated_at": "0001-01-01T00:00:00Z", "created_at": "0001-01-01T00:00:00Z",
      "last_state_at": "0001-01-01T00:00:00Z", "addr": "10.0.0.2"}],
    "last_state": "alarm", "state_description": "device_alarm", "alarm_active": true,
    "main_parent_id": 1, "main_device_description": "hall", "device_internal_addr": "1.2",
    "service_mode": true, "alarms_disabled": false, "controllable": true,
    "supported_commands": [{"name": "on", "human_name": "On", "description": "switch on"}],
    "updated_at": "2024-03-01T12:00:00.5+02:00", "created_at": "2024-03-01T12:00:00+02:00",
    "last_state_at": "2024-03-01T12:00:00.123456789+02:00", "addr": ""})"));
}

// Every common field set here, including 1500 ms and a 4 ns fraction, must come back unchanged
// after ToJson and FromJson.
TEST_F(DeviceJson, CommonKeysSurviveARoundTrip) {
  BaseDevice b{.ID = 9,
               .Description = "gate",
               .ConnectionTimeout = std::chrono::milliseconds(1500),
               .Type = "icmp",
               .LastState = "error",
               .StateDescription = "device_check_error",
               .AlarmActive = true,
               .MainParentID = 3,
               .MainDeviceDescription = "main",
               .DeviceInternalAddr = "4.5.6",
               .ServiceMode = true,
               .AlarmsDisabled = true,
               .ParentDeviceID = -1,
               .Controllable = true,
               .SupportedCommands = {{"off", "Off", ""}},
               .LastUpdatedTimestamp = At("2024-05-05T01:02:03.000000004Z"),
               .CreatedTimestamp = At("2020-01-01T00:00:00Z"),
               .LastStateTimestamp = At("2024-05-05T01:02:04Z")};
  BaseDevice back;
  ASSERT_TRUE(FromJson(bj::value(ToJson(b)), back));
  EXPECT_EQ(back.ID, b.ID);
  EXPECT_EQ(back.Description, b.Description);
  EXPECT_EQ(back.ConnectionTimeout, b.ConnectionTimeout);
  EXPECT_EQ(back.Type, b.Type);
  EXPECT_EQ(back.LastState, b.LastState);
  EXPECT_EQ(back.StateDescription, b.StateDescription);
  EXPECT_EQ(back.AlarmActive, b.AlarmActive);
  EXPECT_EQ(back.MainParentID, b.MainParentID);
  EXPECT_EQ(back.MainDeviceDescription, b.MainDeviceDescription);
  EXPECT_EQ(back.DeviceInternalAddr, b.DeviceInternalAddr);
  EXPECT_EQ(back.ServiceMode, b.ServiceMode);
  EXPECT_EQ(back.AlarmsDisabled, b.AlarmsDisabled);
  EXPECT_EQ(back.ParentDeviceID, -1) << "only 0 is left out";
  EXPECT_EQ(back.Controllable, b.Controllable);
  EXPECT_EQ(back.SupportedCommands, b.SupportedCommands);
  EXPECT_EQ(back.LastUpdatedTimestamp, b.LastUpdatedTimestamp);
  EXPECT_EQ(back.CreatedTimestamp, b.CreatedTimestamp);
  EXPECT_EQ(back.LastStateTimestamp, b.LastStateTimestamp);
}

// FromJson never reads "subdevices": an existing child list is kept as is, and a fresh device
// stays without children.
TEST_F(DeviceJson, SubDevicesAreNeverTakenFromInput) {
  BaseDevice b;
  auto kept = std::make_shared<StubDevice>(77);
  b.SubDevices = {kept};
  ASSERT_TRUE(FromJson(Doc(R"({"id": 1, "subdevices": [{"id": 2}, {"id": 3}]})"), b));
  ASSERT_EQ(b.SubDevices.size(), 1u);
  EXPECT_EQ(b.SubDevices[0], kept);

  BaseDevice fresh;
  ASSERT_TRUE(FromJson(Doc(R"({"subdevices": [{"id": 2}]})"), fresh));
  EXPECT_TRUE(fresh.SubDevices.empty());
}

// Each error message must contain the quoted key at fault. A string id, 9223372036854775808 (one
// past the int64 maximum) and a fractional id are all rejected. A bad field inside a supported
// command names that inner key, and a non-object document yields "expected an object".
TEST_F(DeviceJson, BadClientInputIsAnErrorNamingTheKey) {
  struct Case {
    std::string_view doc;
    std::string_view key;
  };
  for (const auto& c :
       {Case{R"({"id": "1"})", "\"id\""}, Case{R"({"id": 9223372036854775808})", "\"id\""},
        Case{R"({"id": 1.5})", "\"id\""},
        Case{R"({"connection_timeout": "5s"})", "\"connection_timeout\""},
        Case{R"({"alarm_active": 1})", "\"alarm_active\""},
        Case{R"({"created_at": "yesterday"})", "\"created_at\""},
        Case{R"({"supported_commands": {}})", "\"supported_commands\""},
        Case{R"({"supported_commands": [{"name": 5}]})", "\"name\""},
        Case{R"([1, 2])", "expected an object"}}) {
    BaseDevice b;
    auto st = FromJson(Doc(c.doc), b);
    ASSERT_FALSE(st) << c.doc;
    EXPECT_NE(st.error().Message().find(c.key), std::string::npos) << st.error().Message();
  }
}

// Null and missing keys leave current values alone, so only alarm_active changes here.
TEST_F(DeviceJson, NullsAndMissingKeysKeepValues) {
  BaseDevice b{.ID = 4, .Description = "kept", .LastState = "normal"};
  ASSERT_TRUE(FromJson(Doc(R"({"description": null, "alarm_active": true})"), b));
  EXPECT_EQ(b.ID, 4);
  EXPECT_EQ(b.Description, "kept");
  EXPECT_EQ(b.LastState, State("normal"));
  EXPECT_TRUE(b.AlarmActive);
}

// The positional fields map in order onto the keys shown, from "device_type" through
// "q5_port_device_name", and read back to an equal record.
TEST_F(DeviceJson, SmallRecords) {
  DeviceEventParameters p{"q5_gx_port", "10.1.1.1", "GX-1", "2", "17", "gx", "3", "relay"};
  EXPECT_EQ(bj::value(ToJson(p)), Doc(R"({"device_type": "q5_gx_port",
    "device_addr": "10.1.1.1", "q5_device_name": "GX-1", "q5_circle_id": "2",
    "q5_device_id": "17", "q5_device_type": "gx", "q5_port_id": "3",
    "q5_port_device_name": "relay"})"));
  DeviceEventParameters back;
  ASSERT_TRUE(FromJson(bj::value(ToJson(p)), back));
  EXPECT_EQ(back, p);

  // ActionRequest writes only "action" and reads only "action": the preset DeviceID 12 survives a
  // body that carries a different device_id.
  ActionRequest request{.CommandName = "relay_on", .DeviceID = 12};
  EXPECT_EQ(bj::value(ToJson(request)), Doc(R"({"action": "relay_on"})"));
  ActionRequest read_back{.DeviceID = 12};
  ASSERT_TRUE(FromJson(Doc(R"({"action": "relay_off", "device_id": 99})"), read_back));
  EXPECT_EQ(read_back, (ActionRequest{"relay_off", 12})) << "the id comes from the path only";
  EXPECT_EQ(request.LogFields().at(0).key, "action");
  EXPECT_EQ(request.LogFields().at(0).value, "relay_on");

  EXPECT_EQ(bj::value(ToJson(ActionResponse{"ok"})), Doc(R"({"status": "ok"})"));
}

}  // namespace
}  // namespace norvane::types
