/*
 * Checks how a circle turns a parsed scheme into a state map that must cover every device below
 * it. Tree builds a fixed circle with two devices and three ports. CircleJson writes the matching
 * scheme with fragments spliced in, and ParseCircle wraps and parses it. ParseCircleBySchema must
 * then give exactly one message per device id. The parameterized cases pin down which flags spread
 * down or up the branch and which stay local. Further tests cover foreign sub-devices, a device
 * model without ports, single-port messages and each kind's description for each state.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "devices/q5/circle/circle.hpp"
#include "devices/q5/circle_device/circle_device.hpp"
#include "devices/q5/controller/velmar_q5.hpp"
#include "devices/q5/model/scheme.hpp"
#include "devices/q5/port/port_device.hpp"
#include "kinds_support.hpp"

namespace norvane::devices::kinds_test {
namespace {

namespace cd = q5circledevice;
namespace port = q5deviceport;
using types::StateMap;
using types::StateMessage;

// The tree below a circle: circle 1 ("2") holds GX device 10 (#15) with ports 100 (0) and
// 101 (1), and T12 device 11 (#16) with port 110 (0).
std::shared_ptr<q5circle::Device> Tree() {
  // Port records carry the device number and port id, and the scheme keys ports by port id. In the
  // port_gone_from_device case, dropping key "1" makes port 101 unavailable.
  auto port_of = [](std::string_view type, int64_t id, int64_t number, int64_t port_id,
                    std::string model) {
    return Make(type, id,
                port::DeviceParams{.PortID = port_id,
                                   .Q5DeviceID = number,
                                   .Q5CircleID = "2",
                                   .Q5PortDeviceType = model,
                                   .DeviceType = model});
  };
  auto gx = Make("q5_circle_device_gx", 10,
                 cd::DeviceParams{.Q5DeviceID = 15, .Q5CircleID = "2", .DeviceType = "Velmar-GX"},
                 {port_of("q5_gx_port", 100, 15, 0, "Velmar-GX"),
                  port_of("q5_gx_port", 101, 15, 1, "Velmar-GX")});
  auto t12 = Make("q5_circle_device_t12", 11,
                  cd::DeviceParams{.Q5DeviceID = 16, .Q5CircleID = "2", .DeviceType = "Velmar-T12"},
                  {port_of("q5_t12_port", 110, 16, 0, "Velmar-T12")});
  // The cast exposes ParseCircleBySchema on the circle class.
  return std::dynamic_pointer_cast<q5circle::Device>(
      Make("q5_circle", 1, q5circle::DeviceParams{.Q5CircleID = "2"}, {gx, t12}));
}

/// The scheme of the tree above with every flag at rest; `patches` rewrite parts of it.
std::string CircleJson(std::string_view circle_extra, std::string_view device15_extra,
                       std::string_view ports15, std::string_view devices_extra = "") {
  // Fragments are spliced in as raw text, so each extra must begin with a comma, and
  // devices_extra, which lands before device 15, must end with one. Device 16 is always present,
  // with one port at rest.
  return std::string(R"({"id": "2", "enabled": true)") + std::string(circle_extra) +
         R"(, "devices": {)" + std::string(devices_extra) +
         R"("15": {"type": "Velmar-GX", "enabled": true)" + std::string(device15_extra) +
         R"(, "ports": )" + std::string(ports15) +
         R"(}, "16": {"type": "Velmar-T12", "enabled": true, "ports": {"0": {"id": 0}}}}})";
}

constexpr std::string_view kPortsAtRest = R"({"0": {"id": 0}, "1": {"id": 1}})";
// Spliced into a circle or a device, this timestamp makes the scheme report that element as
// missing.
constexpr std::string_view kMissing = R"(, "missing_at": "2024-05-01T10:00:00Z")";

q5::model::Circle ParseCircle(const std::string& circle_json) {
  // The circle is wrapped under circles with key "2", matching both its inner id and the tree's
  // circle id.
  auto scheme = q5::model::ParseScheme(R"({"circles": {"2": )" + circle_json + "}}");
  EXPECT_TRUE(scheme.has_value()) << scheme.error().Message();
  return scheme->Circles.at("2");
}

struct Entry {
  int64_t id;
  std::string state;
  std::string code;
  std::string description;
};

StateMap MapOf(const std::vector<Entry>& entries) {
  StateMap out;
  // StateMessage takes id, state, description, code, which swaps the Entry order of code before
  // description.
  for (const auto& e : entries) out[e.id] = StateMessage{e.id, e.state, e.description, e.code};
  return out;
}

// Normal baselines per id. Each kind words its normal description differently, so circle, device
// and port entries are not interchangeable.
const Entry kNormalCircle{1, "normal", "normal_state", "circle state normal"};
const Entry kNormalGX{10, "normal", "normal_state", "circle device state normal"};
const Entry kNormalT12{11, "normal", "normal_state", "circle device state normal"};
const Entry kNormalPort100{100, "normal", "normal_state", "port state normal"};
const Entry kNormalPort101{101, "normal", "normal_state", "port state normal"};
const Entry kNormalPort110{110, "normal", "normal_state", "port state normal"};

struct Case {
  std::string name;
  std::string circle_json;
  std::vector<Entry> expected;
};

void PrintTo(const Case& c, std::ostream* os) {
  *os << c.name;
}

class CircleStateMap : public ::testing::TestWithParam<Case> {};

// Whole maps are compared, so an extra or missing id fails as much as a wrong state does.
TEST_P(CircleStateMap, CoversTheWholeBranch) {
  auto circle = Tree();
  auto states = circle->ParseCircleBySchema(ParseCircle(GetParam().circle_json));
  ASSERT_TRUE(states.has_value()) << states.error().Message();
  EXPECT_EQ(*states, MapOf(GetParam().expected));
}

// Block opening on a device marks it and the circle, while its ports are still judged. A missing
// or disabled device passes its state to its own ports only. A device gone from the scheme makes
// it and its ports unavailable. A missing circle still evaluates its devices, whereas a disabled
// circle overrides everything below it. Port alarms and short circuits rise to the device and the
// circle, and alarm outranks cable break. A switched-off port is deactivated on its own, even with
// a fault.
INSTANTIATE_TEST_SUITE_P(
    Schemes, CircleStateMap,
    ::testing::Values(
        Case{
            "all_normal",
            CircleJson("", "", kPortsAtRest),
            {kNormalCircle, kNormalGX, kNormalT12, kNormalPort100, kNormalPort101, kNormalPort110}},
        Case{"block_opened_still_evaluates_ports",
             CircleJson("", R"(, "block_opening": true)",
                        R"({"0": {"id": 0}, "1": {"id": 1, "alarm": true}})"),
             {{1, "block_opened", "device_block_opened", "block opened"},
              {10, "block_opened", "device_block_opened", "block opened"},
              kNormalPort100,
              {101, "alarm", "device_alarm", "port alarm"},
              kNormalT12,
              kNormalPort110}},
        Case{"missing_device_spreads_to_its_ports",
             CircleJson("", kMissing, kPortsAtRest),
             {{1, "missed", "device_not_found", "circle state unknown"},
              {10, "missed", "device_not_found", "circle device state unknown"},
              {100, "missed", "device_not_found", "circle device state unknown"},
              {101, "missed", "device_not_found", "circle device state unknown"},
              kNormalT12,
              kNormalPort110}},
        Case{"disabled_device_spreads_to_its_ports",
             CircleJson("", R"(, "enabled": false)", kPortsAtRest),
             {kNormalCircle,
              {10, "deactivated", "device_deactivated", "circle device deactivated"},
              {100, "deactivated", "device_deactivated", "circle device deactivated"},
              {101, "deactivated", "device_deactivated", "circle device deactivated"},
              kNormalT12,
              kNormalPort110}},
        Case{"port_gone_from_device",
             CircleJson("", "", R"({"0": {"id": 0}})"),
             {kNormalCircle,
              kNormalGX,
              kNormalPort100,
              {101, "device_unavailable", "device_not_found", "device unavailable"},
              kNormalT12,
              kNormalPort110}},
        Case{"device_gone_from_circle",
             R"({"id": "2", "enabled": true, "devices": {
                  "16": {"type": "Velmar-T12", "enabled": true, "ports": {"0": {"id": 0}}}}})",
             {kNormalCircle,
              {10, "device_unavailable", "device_not_found", "device_unavailable"},
              {100, "device_unavailable", "device_not_found", "device_unavailable"},
              {101, "device_unavailable", "device_not_found", "device_unavailable"},
              kNormalT12,
              kNormalPort110}},
        Case{"missing_circle_still_evaluates_devices",
             CircleJson(kMissing, "", R"({"0": {"id": 0, "alarm": true}, "1": {"id": 1}})"),
             {{1, "missed", "device_not_found", "circle state unknown"},
              {10, "alarm", "device_alarm", "circle device alarm"},
              {100, "alarm", "device_alarm", "port alarm"},
              kNormalPort101,
              kNormalT12,
              kNormalPort110}},
        Case{"disabled_circle_spreads_to_everything",
             CircleJson(R"(, "enabled": false)", "", kPortsAtRest),
             {{1, "deactivated", "device_deactivated", "circle deactivated"},
              {10, "deactivated", "device_deactivated", "circle deactivated"},
              {100, "deactivated", "device_deactivated", "circle deactivated"},
              {101, "deactivated", "device_deactivated", "circle deactivated"},
              {11, "deactivated", "device_deactivated", "circle deactivated"},
              {110, "deactivated", "device_deactivated", "circle deactivated"}}},
        Case{"short_circuit_alone_is_an_alarm",
             CircleJson("", "", R"({"0": {"id": 0, "short_circuit": true}, "1": {"id": 1}})"),
             {{1, "alarm", "device_short_circuit", "circle alarm"},
              {10, "alarm", "device_short_circuit", "circle device alarm"},
              {100, "alarm", "device_short_circuit", "port alarm"},
              kNormalPort101,
              kNormalT12,
              kNormalPort110}},
        Case{"alarm_beats_cable_break",
             CircleJson("", "",
                        R"({"0": {"id": 0}, "1": {"id": 1, "alarm": true, "cable_break": true}})"),
             {{1, "alarm", "device_alarm", "circle alarm"},
              {10, "alarm", "device_alarm", "circle device alarm"},
              kNormalPort100,
              {101, "alarm", "device_alarm", "port alarm"},
              kNormalT12,
              kNormalPort110}},
        Case{"switched_off_port_leaves_device_normal",
             CircleJson("", "", R"({"0": {"id": 0, "off": true, "fault": true}, "1": {"id": 1}})"),
             {kNormalCircle,
              kNormalGX,
              {100, "deactivated", "device_deactivated", "port deactivated"},
              kNormalPort101,
              kNormalT12,
              kNormalPort110}}),
    [](const auto& info) { return info.param.name; });

// A circle walks only circle-device sub-devices. An icmp device in their place fails the whole map
// with an error naming its type, rather than being skipped.
TEST(CircleStateMapErrors, ForeignSubDevicesEndTheWalk) {
  auto circle = Tree();
  auto foreign = Make("icmp", 50, {});
  circle->SetSubDevices({foreign});
  auto states = circle->ParseCircleBySchema(ParseCircle(CircleJson("", "", kPortsAtRest)));
  ASSERT_FALSE(states.has_value());
  EXPECT_EQ(states.error().Message(), "incorrect circle device signature. Received type icmp");

  // The same rule holds one level down: a circle device accepts only port sub-devices.
  auto device = std::dynamic_pointer_cast<cd::Q5CircleDevice>(Tree()->GetSubDevices().front());
  device->SetSubDevices({Make("q5_circle", 51, q5circle::DeviceParams{})});
  auto scheme = ParseCircle(CircleJson("", "", kPortsAtRest));
  // Devices in the parsed scheme are keyed by device number as a string.
  auto branch = device->ParseDeviceBySchema(scheme.Devices.at("15"));
  ASSERT_FALSE(branch.has_value());
  EXPECT_EQ(branch.error().Message(), "incorrect device port signature. Received type q5_circle");
}

TEST(CircleDeviceStateMap, DeviceWithoutPortSubDevicesReportsItselfOnly) {
  // A P15 device never has ports of its own, whatever the scheme lists.
  auto p15 = std::dynamic_pointer_cast<cd::Q5CircleDevice>(
      Make("q5_circle_device_p15", 12,
           cd::DeviceParams{.Q5DeviceID = 15, .Q5CircleID = "2", .DeviceType = "Velmar-P15"}));
  // Port 0 in the scheme raises an alarm. With no port sub-devices, the alarm still reaches the
  // device entry, yet no port entries appear.
  auto scheme =
      ParseCircle(CircleJson("", "", R"({"0": {"id": 0, "alarm": true}, "1": {"id": 1}})"));
  auto branch = p15->ParseDeviceBySchema(scheme.Devices.at("15"));
  ASSERT_TRUE(branch.has_value());
  EXPECT_EQ(*branch, MapOf({{12, "alarm", "device_alarm", "circle device alarm"}}));
}

TEST(PortStateMessage, DescriptionsFollowTheState) {
  auto parse = [](std::string_view json) {
    auto port = q5::model::ParsePort(json);
    EXPECT_TRUE(port.has_value());
    return *port;
  };
  // A port with id 7 and an empty record, so every message below carries id 7.
  port::Device p(types::BaseDevice{.ID = 7}, port::DeviceParams{});
  // A fault alone is an alarm with code device_fault. Alarm plus off stays an alarm, while the
  // circle cases show off plus fault as deactivated, so off hides a fault but not an alarm.
  EXPECT_EQ(p.ParsePortBySchema(parse(R"({"id": 0, "fault": true})")),
            (StateMessage{7, "alarm", "port alarm", "device_fault"}));
  EXPECT_EQ(p.ParsePortBySchema(parse(R"({"id": 0, "alarm": true, "off": true})")),
            (StateMessage{7, "alarm", "port alarm", "device_alarm"}));
  EXPECT_EQ(p.ParsePortBySchema(parse(R"({"id": 0})")),
            (StateMessage{7, "normal", "port state normal", "normal_state"}));
}

TEST(StateDescriptions, EachKindNamesItself) {
  struct Row {
    const char* state;
    const char* controller;
    const char* circle;
    const char* circle_device;
    const char* port;
  };
  // Per state, each row gives the text each kind's description function must return. Block opened
  // and device unavailable read the same for every kind, and the controller says disabled where
  // the others say alarms disabled.
  const Row rows[] = {
      {"alarm", "controller alarm", "circle alarm", "circle device alarm", "port alarm"},
      {"error", "controller error", "circle error", "circle device error", "port error"},
      {"normal", "controller state normal", "circle state normal", "circle device state normal",
       "port state normal"},
      {"deactivated", "controller deactivated", "circle deactivated", "circle device deactivated",
       "port deactivated"},
      {"block_opened", "block opened", "block opened", "block opened", "block opened"},
      {"service_mode", "controller service mode", "circle service mode",
       "circle device service mode", "port service mode"},
      {"alarms_disabled", "controller disabled", "circle alarms disabled",
       "circle device alarms disabled", "port alarms disabled"},
      {"device_unavailable", "device unavailable", "device unavailable", "device unavailable",
       "device unavailable"},
      {"missed", "controller state unknown", "circle state unknown", "circle device state unknown",
       "port state unknown"},
  };
  // Each expectation streams the state, so a failure names the row that broke.
  for (const auto& r : rows) {
    EXPECT_EQ(q5::ControllerDescription(r.state), r.controller) << r.state;
    EXPECT_EQ(q5circle::CircleDescription(r.state), r.circle) << r.state;
    EXPECT_EQ(cd::CircleDeviceDescription(r.state), r.circle_device) << r.state;
    EXPECT_EQ(port::PortDescription(r.state), r.port) << r.state;
  }
}

}  // namespace
}  // namespace norvane::devices::kinds_test
