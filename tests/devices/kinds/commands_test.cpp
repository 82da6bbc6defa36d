/*
 * Drives action devices against a simulated controller. It checks the command body each action
 * sends, which actions each kind refuses, how controller failures are reported and the command
 * list each kind gives. CommandFixture starts the simulator with one enabled circle "2". It builds
 * a device of the requested kind at device number 300 of that circle from parameters alone, and
 * reads back the commands the simulator logged. Each parameterised case then compares that log
 * with a single expected JSON command.
 */
#include <gtest/gtest.h>

#include <boost/json.hpp>

#include "devices/q5/circle_device/circle_device.hpp"
#include "devices/q5/controller/kind_support.hpp"
#include "devices/q5/port/port_device.hpp"
#include "kinds_support.hpp"
#include "support/q5sim.hpp"

namespace norvane::devices::kinds_test {
namespace {

namespace cd = q5circledevice;
namespace port = q5deviceport;
namespace json = boost::json;
using testing::Q5Sim;

// The scheme the simulator starts from: one enabled circle "2" and nothing else.
constexpr std::string_view kScheme = R"({"circles": {"2": {"id": "2", "enabled": true}}})";

// One parameterised action: the test suffix, the device kind passed to Make, the action name given
// to MakeAction, and the JSON that must be the only logged command.
struct Case {
  std::string name;
  std::string type;
  std::string action;
  /// The command body the controller must receive.
  std::string sent;
};

// Lets gtest print a failing case by its name instead of dumping the struct's bytes.
void PrintTo(const Case& c, std::ostream* os) {
  *os << c.name;
}

class CommandFixture : public ::testing::Test {
 protected:
  // Every test talks to the simulator, so a simulator that did not start stops the test before any
  // device is built.
  void SetUp() override { ASSERT_TRUE(sim_.Running()); }

  /// A device of `type` on device number 300 of circle "2"; ports are port 0.
  types::DevicePtr Target(std::string_view type, std::string password = "admin") {
    // Kinds whose type ends in "_port" get port parameters for port 0. Every other kind gets
    // circle-device parameters, each wrapped in the std::any that Make takes.
    const bool is_port = type.ends_with("_port");
    std::any params = is_port ? std::any(port::DeviceParams{.PortID = 0,
                                                            .Q5DeviceID = 300,
                                                            .Q5CircleID = "2",
                                                            .Addr = sim_.ControllerUrl("main"),
                                                            .Username = "admin",
                                                            .Password = password})
                              : std::any(cd::DeviceParams{.Q5DeviceID = 300,
                                                          .Q5CircleID = "2",
                                                          .Addr = sim_.ControllerUrl("main"),
                                                          .Username = "admin",
                                                          .Password = password});
    auto device = Make(type, 5, params);
    // Each built device is tied to a fresh controller id from NextControllerId rather than a
    // shared one.
    device->GetBaseDevice().MainParentID = NextControllerId();
    return device;
  }

  json::array Commands() { return sim_.State("main").at("commands").as_array(); }

  Q5Sim sim_{kScheme};
};

class KindCommand : public CommandFixture, public ::testing::WithParamInterface<Case> {};

TEST_P(KindCommand, SendsTheControllerCommandOfTheAction) {
  auto device = Target(GetParam().type);
  // Only kinds implementing ActionDevice can take actions; a null cast fails the case instead of
  // crashing on the call below.
  auto* actions = dynamic_cast<types::ActionDevice*>(device.get());
  ASSERT_NE(actions, nullptr);
  auto sent = actions->MakeAction(GetParam().action);
  ASSERT_TRUE(sent.has_value()) << sent.error().Message();
  // Device number 300 travels as its low 8 bits.
  EXPECT_EQ(Commands(), json::array{json::parse(GetParam().sent)});
}

// GX ports send one relay command for on and off, differing only in the second argument, and an
// invert command for switch. Every T11, T12 and N24 port or circle device sends the remote control
// command with argument 0.
INSTANTIATE_TEST_SUITE_P(
    Actions, KindCommand,
    ::testing::Values(Case{"gx_on", "q5_gx_port", "channel_turn_on",
                           R"({"circle_id": "2", "device_id": 44, "command_name": "RelayOn",
                 "in_args": [1, 0, 0]})"},
                      Case{"gx_off", "q5_gx_port", "channel_turn_off",
                           R"({"circle_id": "2", "device_id": 44, "command_name": "RelayOn",
                 "in_args": [1, 1, 0]})"},
                      Case{"gx_switch", "q5_gx_port", "channel_switch",
                           R"({"circle_id": "2", "device_id": 44, "command_name": "RelayInvert",
                 "in_args": [1]})"},
                      Case{"t11_port", "q5_t11_port", "remote_control",
                           R"({"circle_id": "2", "device_id": 44, "command_name": "RemoteControl",
                 "in_args": [0]})"},
                      Case{"t12_port", "q5_t12_port", "remote_control",
                           R"({"circle_id": "2", "device_id": 44, "command_name": "RemoteControl",
                 "in_args": [0]})"},
                      Case{"n24_port", "q5_n24_port", "remote_control",
                           R"({"circle_id": "2", "device_id": 44, "command_name": "RemoteControl",
                 "in_args": [0]})"},
                      Case{"t11_device", "q5_circle_device_t11", "remote_control",
                           R"({"circle_id": "2", "device_id": 44, "command_name": "RemoteControl",
                 "in_args": [0]})"},
                      Case{"t12_device", "q5_circle_device_t12", "remote_control",
                           R"({"circle_id": "2", "device_id": 44, "command_name": "RemoteControl",
                 "in_args": [0]})"},
                      Case{"n24_device", "q5_circle_device_n24", "remote_control",
                           R"({"circle_id": "2", "device_id": 44, "command_name": "RemoteControl",
                 "in_args": [0]})"}),
    [](const auto& info) { return info.param.name; });

// An action another kind owns, a name differing only in letter case and an empty name are all
// refused with the unknown-command error. The simulator afterwards shows no login and no command,
// so refusal happens before any request is made.
TEST_F(CommandFixture, ForeignActionsAreRefusedWithoutSendingAnything) {
  struct Refusal {
    std::string type;
    std::string action;
  };
  for (const auto& r : std::vector<Refusal>{{"q5_gx_port", "remote_control"},
                                            {"q5_t12_port", "channel_turn_on"},
                                            {"q5_circle_device_t12", "channel_turn_on"},
                                            {"q5_circle_device_n24", "Remote_Control"},
                                            {"q5_gx_port", ""}}) {
    auto device = Target(r.type);
    auto refused = dynamic_cast<types::ActionDevice&>(*device).MakeAction(r.action);
    ASSERT_FALSE(refused.has_value()) << r.type << " " << r.action;
    EXPECT_TRUE(refused.error().Is(q5::kErrUnknownDeviceCommand));
    EXPECT_EQ(refused.error().Message(), "unknown device command");
  }
  const json::value state = sim_.State("main");
  EXPECT_EQ(state.at("logins").as_int64(), 0);
  EXPECT_TRUE(state.at("commands").as_array().empty());
}

// A wrong password surfaces as the controller's unauthorized answer under two layers of wrapping.
// A 500 from the command endpoint surfaces for a T11 circle device as a failed scheme read.
TEST_F(CommandFixture, ControllerFailuresAreWrapped) {
  auto refused = dynamic_cast<types::ActionDevice&>(*Target("q5_t12_port", "wrong"))
                     .MakeAction("remote_control");
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().Message(),
            "unable to make command on Q5: unable to make action request: unauthorized");

  // A 500 is accepted from GX models only; the T models send the T12 model string.
  sim_.SetFaults("main", R"({"commands": {"status": 500, "times": -1}})");
  auto failed = dynamic_cast<types::ActionDevice&>(*Target("q5_circle_device_t11"))
                    .MakeAction("remote_control");
  ASSERT_FALSE(failed.has_value());
  EXPECT_TRUE(failed.error().Message().starts_with(
      "unable to make command on Q5: Couldn't get scheme data: wrong status code: 500"))
      << failed.error().Message();
}

// Make with empty parameters is enough to list commands. The GX port lists on, switch, off in that
// order; every other kind here lists only remote_control; and the full T12 entry carries its
// display name and description.
TEST(KindCommands, ListsInDisplayOrder) {
  auto names = [](std::string_view type) {
    auto device = Make(type, 1, {});
    std::vector<std::string> out;
    for (const auto& c : dynamic_cast<types::ActionDevice&>(*device).ListCommands()) {
      out.push_back(c.Name);
    }
    return out;
  };
  EXPECT_EQ(names("q5_gx_port"),
            (std::vector<std::string>{"channel_turn_on", "channel_switch", "channel_turn_off"}));
  for (std::string_view type : {"q5_t11_port", "q5_t12_port", "q5_n24_port", "q5_circle_device_t11",
                                "q5_circle_device_t12", "q5_circle_device_n24"}) {
    EXPECT_EQ(names(type), std::vector<std::string>{"remote_control"}) << type;
  }
  auto device = Make("q5_circle_device_t12", 1, {});
  EXPECT_EQ(dynamic_cast<types::ActionDevice&>(*device).ListCommands(),
            (std::vector<types::SupportedCommand>{
                {"remote_control", "Дистанционный контроль", "Посылает команду на ДК"}}));
}

}  // namespace
}  // namespace norvane::devices::kinds_test
