/*
 * Exercises a controller object against a simulated controller whose scheme holds two circles,
 * devices of several models, one model string the code does not know, and their ports. The fixture
 * builds the controller from the simulator URL and credentials. DiscoveredTree runs Discover and
 * numbers the tree from the controller id plus one. At finds a node by its internal address:
 * controller id, circle, device and port joined by colons. Tests patch the scheme between reads,
 * then check the built kinds and parameters, state maps for the whole tree, self-polled ports and
 * circles, status refresh, and the errors each path returns.
 */
#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <functional>
#include <typeinfo>

#include "devices/q5/circle/circle.hpp"
#include "devices/q5/circle_device/model_devices.hpp"
#include "devices/q5/connector/connector.hpp"
#include "devices/q5/controller/velmar_q5.hpp"
#include "devices/q5/port/model_ports.hpp"
#include "kinds_support.hpp"
#include "support/q5sim.hpp"
#include "types/devices/errors.hpp"

namespace norvane::devices::kinds_test {
namespace {

namespace cd = q5circledevice;
namespace port = q5deviceport;
using q5::VelmarQ5;
using testing::Q5Sim;
using types::StateMessage;

// Circle "2" holds one device of each model under test plus "19" with an unknown model string;
// circle "3" holds device 300. Several devices list more ports than options entries, which the
// discovery test below relies on.
constexpr std::string_view kScheme = R"({"circles": {
  "2": {"id": "2", "description": "Hall", "enabled": true, "status": "ok", "devices": {
    "15": {"type": "Velmar-GX", "description": "Relay box", "enabled": true,
           "ports": {"0": {"id": 0, "description": "Door", "signals": "closed"},
                     "1": {"id": 1, "description": "Siren", "signals": "idle"}},
           "options": {"ports": [{"channel_configuration": 1}, {"channel_configuration": 2}]}},
    "16": {"type": "Velmar-T11", "description": "Keypad", "enabled": true,
           "ports": {"0": {"id": 0}, "1": {"id": 1}, "2": {"id": 2}},
           "options": {"ports": [{"channel_configuration": 3}]}},
    "17": {"type": "Velmar-P25", "description": "Detector", "enabled": true,
           "ports": {"0": {"id": 0}}},
    "18": {"type": "Velmar-N24", "description": "Remote", "enabled": true,
           "ports": {"0": {"id": 0}}, "options": {"ports": [{"channel_configuration": 3}]}},
    "19": {"type": "Acme-9", "description": "Stranger", "enabled": true,
           "ports": {"0": {"id": 0}}}}},
  "3": {"id": "3", "description": "Yard", "enabled": true, "devices": {
    "300": {"type": "Velmar-T12", "description": "Gate", "enabled": true,
            "ports": {"0": {"id": 0, "signals": "on"}},
            "options": {"ports": [{"channel_configuration": 2}]}}}}
}})";

class ControllerTree : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(sim_.Running()); }

  /// A stored-looking controller of the simulator's "main" controller.
  std::shared_ptr<VelmarQ5> Controller(std::string password = "admin") {
    types::BaseDevice base;
    base.ID = NextControllerId();
    base.Description = "Main building";
    base.Type = "q5";
    base.ConnectionTimeout = std::chrono::seconds(3);
    return std::make_shared<VelmarQ5>(base,
                                      q5::VelmarQ5Params{.RawAddr = sim_.ControllerUrl("main"),
                                                         .Username = "admin",
                                                         .Password = std::move(password)});
  }

  /// The controller with its whole tree discovered and numbered from id + 1.
  std::shared_ptr<VelmarQ5> DiscoveredTree() {
    auto controller = Controller();
    EXPECT_TRUE(Discover(*controller).has_value());
    // Numbering starts one above the controller's own id, so no child takes the controller's id.
    int64_t next = controller->DeviceID() + 1;
    AssignIds(*controller, next);
    return controller;
  }

  // Callers write "2:15:1" for circle 2, device 15, port 1. A missing node fails the check but
  // still returns null, so callers that dereference it must assert first.
  types::DevicePtr At(const std::shared_ptr<VelmarQ5>& root, std::string_view addr_without_id) {
    std::string addr = std::to_string(root->DeviceID()) + ":" + std::string(addr_without_id);
    auto found = FindByAddr(root, addr);
    EXPECT_NE(found, nullptr) << addr;
    return found;
  }

  Q5Sim sim_{kScheme};
};

// Circles come back unnumbered (ID 0) until AssignIds runs. Each carries the controller's URL and
// credentials so it can read the scheme on its own, and its stored type is left empty.
TEST_F(ControllerTree, UploadBuildsOneCircleDevicePerCircle) {
  auto controller = Controller();
  auto circles = controller->UploadSubDevices(controller.get());
  ASSERT_TRUE(circles.has_value()) << circles.error().Message();
  ASSERT_EQ(circles->size(), 2u);
  const int64_t id = controller->DeviceID();
  const auto& hall = *circles->front();
  EXPECT_EQ(typeid(hall), typeid(q5circle::Device));
  EXPECT_EQ(hall.Type(), "q5_circle");
  const types::BaseDevice& base = hall.GetBaseDevice();
  EXPECT_EQ(base.ID, 0);
  EXPECT_EQ(base.Description, "Hall");
  EXPECT_EQ(base.ParentDeviceID, id);
  EXPECT_EQ(base.MainParentID, id);
  EXPECT_EQ(base.MainDeviceDescription, "Main building");
  EXPECT_EQ(base.ConnectionTimeout, std::chrono::seconds(3));
  // The internal address is the controller id and the circle key, e.g. "<id>:2" for the hall.
  EXPECT_EQ(base.DeviceInternalAddr, std::to_string(id) + ":2");
  EXPECT_EQ(base.Type, "");
  EXPECT_EQ(std::any_cast<q5circle::DeviceParams>(hall.Params()),
            (q5circle::DeviceParams{.Q5CircleID = "2",
                                    .Addr = sim_.ControllerUrl("main"),
                                    .Username = "admin",
                                    .Password = "admin"}));
}

TEST_F(ControllerTree, DiscoveryBuildsEachModelWithItsPorts) {
  auto root = DiscoveredTree();
  const std::string main_id = std::to_string(root->DeviceID());

  struct Expect {
    std::string addr;
    std::string type;
    std::vector<std::string> port_types;
  };
  // Known models get one port per options entry: GX 15 lists 2 ports and 2 options and gets 2
  // ports, while T11 16 lists 3 ports and 1 option and gets 1. P25 17 has no options and gets
  // none. Unknown model 19 falls back to the generic device and a generic port.
  const std::vector<Expect> devices{
      {"2:15", "q5_circle_device_gx", {"q5_gx_port", "q5_gx_port"}},
      {"2:16", "q5_circle_device_t11", {"q5_t11_port"}},
      {"2:17", "q5_circle_device_p25", {}},
      {"2:18", "q5_circle_device_n24", {"q5_n24_port"}},
      {"2:19", "q5_circle_device", {"q5_device_port"}},
      {"3:300", "q5_circle_device_t12", {"q5_t12_port"}},
  };
  for (const auto& e : devices) {
    auto device = At(root, e.addr);
    ASSERT_NE(device, nullptr);
    EXPECT_EQ(device->Type(), e.type) << e.addr;
    std::vector<std::string> port_types;
    for (const auto& p : device->GetSubDevices()) port_types.push_back(p->Type());
    EXPECT_EQ(port_types, e.port_types) << e.addr;
  }

  auto keypad = At(root, "2:16");
  EXPECT_EQ(keypad->GetBaseDevice().Description, "Keypad");
  EXPECT_EQ(keypad->GetBaseDevice().MainParentID, root->DeviceID());
  // Dropping the leading controller id leaves "2:16".
  EXPECT_EQ(keypad->GetInternalAddrWithoutID(), "2:16");
  EXPECT_EQ(std::any_cast<cd::DeviceParams>(keypad->Params()),
            (cd::DeviceParams{.Q5DeviceID = 16,
                              .Q5CircleID = "2",
                              .DeviceType = "Velmar-T11",
                              .Addr = sim_.ControllerUrl("main"),
                              .Username = "admin",
                              .Password = "admin"}));

  auto siren = At(root, "2:15:1");
  ASSERT_NE(siren, nullptr);
  EXPECT_EQ(siren->GetBaseDevice().Description, "Siren");
  EXPECT_EQ(siren->GetBaseDevice().ParentDeviceID, At(root, "2:15")->DeviceID());
  EXPECT_EQ(siren->GetInternalAddrWithoutID(), "2:15:1");
  // A port records its number, its device's number and circle, and the device's model string
  // twice, under both the port model and device type fields.
  EXPECT_EQ(std::any_cast<port::DeviceParams>(siren->Params()),
            (port::DeviceParams{.PortID = 1,
                                .Q5DeviceID = 15,
                                .Q5CircleID = "2",
                                .Q5PortDeviceType = "Velmar-GX",
                                .DeviceType = "Velmar-GX",
                                .Addr = sim_.ControllerUrl("main"),
                                .Username = "admin",
                                .Password = "admin"}));
  // The unknown model string is kept as the generic circle device's type.
  EXPECT_EQ(std::any_cast<cd::DeviceParams>(At(root, "2:19")->Params()).DeviceType, "Acme-9");
}

// Three failure paths follow: bad credentials fail authentication, a circle in the middle of a
// device search fails the whole upload and sets DeviceFinding, and a circle id absent from the
// scheme fails with "circle_not_found".
TEST_F(ControllerTree, UploadFailures) {
  auto refused = Controller("wrong")->UploadSubDevices(nullptr);
  ASSERT_FALSE(refused.has_value());
  EXPECT_TRUE(refused.error().Is(q5::connector::kErrAuthenticationFailed));

  // Only circle 3's status is patched, yet the upload of both circles fails.
  sim_.PatchScheme("main", R"({"circles": {"3": {"status": "devices finding 2/8"}}})");
  auto controller = Controller();
  auto finding = controller->UploadSubDevices(controller.get());
  ASSERT_FALSE(finding.has_value());
  EXPECT_TRUE(finding.error().Is(q5::kErrQ5DeviceFindingDevices));
  EXPECT_TRUE(controller->ControllerParams().DeviceFinding);

  auto circle = Make("q5_circle", 5,
                     q5circle::DeviceParams{.Q5CircleID = "9",
                                            .Addr = sim_.ControllerUrl("main"),
                                            .Username = "admin",
                                            .Password = "admin"});
  auto absent = circle->UploadSubDevices(nullptr);
  ASSERT_FALSE(absent.has_value());
  EXPECT_EQ(absent.error().Message(), "circle_not_found");
}

// Circle and device keys must parse as integers. Device key "x" fails the circle's upload and port
// key "zero" fails device 300's upload, and each error names the key.
TEST_F(ControllerTree, KeysThatAreNotNumbersFailBuilding) {
  sim_.PatchScheme("main", R"({"circles": {"3": {"devices": {
      "x": {"type": "Velmar-GX", "enabled": true},
      "300": {"ports": {"zero": {"id": 0}}}}}}})");
  auto circle = Make("q5_circle", 5,
                     q5circle::DeviceParams{.Q5CircleID = "3",
                                            .Addr = sim_.ControllerUrl("main"),
                                            .Username = "admin",
                                            .Password = "admin"});
  auto devices = circle->UploadSubDevices(nullptr);
  ASSERT_FALSE(devices.has_value());
  EXPECT_EQ(devices.error().Message(), "parsing \"x\": invalid syntax");

  auto gate = Make("q5_circle_device_t12", 6,
                   cd::DeviceParams{.Q5DeviceID = 300,
                                    .Q5CircleID = "3",
                                    .DeviceType = "Velmar-T12",
                                    .Addr = sim_.ControllerUrl("main"),
                                    .Username = "admin",
                                    .Password = "admin"});
  auto ports = gate->UploadSubDevices(nullptr);
  ASSERT_FALSE(ports.has_value());
  EXPECT_EQ(ports.error().Message(), "parsing \"zero\": invalid syntax");
}

// Discovery, the connector's lookup maps and the polls read a device key the same way: a key
// that one of them refuses names no device for any of them.
TEST_F(ControllerTree, DeviceKeysReadTheSameEverywhere) {
  struct Case {
    std::string_view key;
    int64_t number;
    bool valid;
  };
  // "21" and "-21" parse to 21 and -21 and must be found. "+21" and "021" would give 21 to a
  // lenient parser, but both are refused: discovery fails naming the key, and the lookup maps do
  // not report device 21 under circle 3.
  for (const auto& c : {Case{"21", 21, true}, Case{"-21", -21, true}, Case{"+21", 21, false},
                        Case{"021", 21, false}}) {
    SCOPED_TRACE(c.key);
    // Resets to the base scheme each round so the key added by one case does not carry into the
    // next.
    sim_.SetScheme("main", kScheme);
    sim_.PatchScheme("main", R"({"circles": {"3": {"devices": {")" + std::string(c.key) +
                                 R"(": {"type": "Velmar-P25", "enabled": true,
                                        "ports": {"0": {"id": 0}}}}}}})");
    auto controller = Controller();
    auto discovered = Discover(*controller);
    // Asks the connector's lookup maps, after Discover ran, whether device c.number exists under
    // circle "3".
    const bool in_maps = q5::connector::DeviceExistsInSchema(
        controller->GetConnectorParams(), q5::connector::levels::kDevice, "3", c.number, "");
    if (!c.valid) {
      ASSERT_FALSE(discovered.has_value());
      EXPECT_NE(discovered.error().Message().find("parsing \"" + std::string(c.key) +
                                                  "\": invalid syntax"),
                std::string::npos)
          << discovered.error().Message();
      EXPECT_FALSE(in_maps);
      continue;
    }
    ASSERT_TRUE(discovered.has_value()) << discovered.error().Message();
    EXPECT_TRUE(in_maps);
    int64_t next = controller->DeviceID() + 1;
    AssignIds(*controller, next);
    auto device = At(controller, "3:" + std::string(c.key));
    ASSERT_NE(device, nullptr);
    // A valid key must also poll as normal, showing the poll reads the key the same way.
    auto states = controller->GetStateBySubdeviceControl();
    ASSERT_TRUE(states.has_value()) << states.error().Message();
    EXPECT_EQ(states->at(device->DeviceID()).State, types::states::kNormal);
  }
}

// One port alarm climbs the tree: 2:15:1 reads "port alarm", device 2:15 "circle device alarm",
// circle 2 "circle alarm" and the controller "alarm". Sibling port 2:15:0 and circle 3 stay
// normal. The scheme_reads counter shows a single read serves every entry.
TEST_F(ControllerTree, StatesOfTheWholeTreeFromOneSchemeRead) {
  auto root = DiscoveredTree();
  sim_.PatchScheme("main", R"({"circles": {"2": {"devices": {"15": {"ports": {
      "1": {"alarm": true}}}}}}})");
  const int64_t reads_before = sim_.State("main").at("scheme_reads").as_int64();

  auto states = root->GetStateBySubdeviceControl();
  ASSERT_TRUE(states.has_value()) << states.error().Message();
  EXPECT_EQ(sim_.State("main").at("scheme_reads").as_int64(), reads_before + 1);

  // Every device of the tree has its entry.
  size_t devices = 0;
  // Counts every node recursively and checks each has an entry; the total must equal the map size,
  // so the map holds no stray ids.
  std::function<void(const types::Device&)> count = [&](const types::Device& d) {
    ++devices;
    EXPECT_TRUE(states->contains(d.DeviceID())) << d.GetBaseDevice().DeviceInternalAddr;
    for (const auto& sub : d.GetSubDevices()) count(*sub);
  };
  count(*root);
  EXPECT_EQ(states->size(), devices);

  auto state_of = [&](std::string_view addr) { return states->at(At(root, addr)->DeviceID()); };
  EXPECT_EQ(states->at(root->DeviceID()),
            (StateMessage{root->DeviceID(), "alarm", "controller alarm", "device_alarm"}));
  EXPECT_EQ(state_of("2").Description, "circle alarm");
  EXPECT_EQ(state_of("2:15").Description, "circle device alarm");
  EXPECT_EQ(state_of("2:15:1").Description, "port alarm");
  EXPECT_EQ(state_of("2:15:0").State, types::states::kNormal);
  EXPECT_EQ(state_of("3").Description, "circle state normal");
  EXPECT_EQ(state_of("3:300:0").Description, "port state normal");
}

// With circle 3 removed, the circle, its device and its port each read device_unavailable with
// device_not_found, while the controller itself stays normal.
TEST_F(ControllerTree, CircleGoneFromTheSchemeMakesItsBranchUnavailable) {
  auto root = DiscoveredTree();
  sim_.PatchScheme("main", R"({"circles": {"3": null}})");
  auto states = root->GetStateBySubdeviceControl();
  ASSERT_TRUE(states.has_value()) << states.error().Message();
  for (std::string_view addr : {"3", "3:300", "3:300:0"}) {
    auto device = At(root, addr);
    EXPECT_EQ(states->at(device->DeviceID()),
              (StateMessage{device->DeviceID(), "device_unavailable", "device_unavailable",
                            "device_not_found"}))
        << addr;
  }
  EXPECT_EQ(states->at(root->DeviceID()).State, types::states::kNormal);
}

// With both circles disabled, the map holds exactly three entries, the controller and two circles;
// devices and ports under them get none.
TEST_F(ControllerTree, DisabledCirclesDeactivateControllerAndCirclesOnly) {
  auto root = DiscoveredTree();
  sim_.PatchScheme("main", R"({"circles": {"2": {"enabled": false}, "3": {"enabled": false}}})");
  auto states = root->GetStateBySubdeviceControl();
  ASSERT_TRUE(states.has_value());
  const StateMessage expected{root->DeviceID(), "deactivated", "controller deactivated",
                              "device_deactivated"};
  // The circles take the controller's own message, naming the controller.
  EXPECT_EQ(*states, (types::StateMap{{root->DeviceID(), expected},
                                      {At(root, "2")->DeviceID(), expected},
                                      {At(root, "3")->DeviceID(), expected}}));
}

// A missing_at mark on circle 3 turns the controller's own state to missed, while device 3:300
// below it still reads normal.
TEST_F(ControllerTree, MissingCircleReadsAsUnknownController) {
  auto root = DiscoveredTree();
  sim_.PatchScheme("main", R"({"circles": {"3": {"missing_at": "2024-05-01T10:00:00Z"}}})");
  auto states = root->GetStateBySubdeviceControl();
  ASSERT_TRUE(states.has_value());
  EXPECT_EQ(
      states->at(root->DeviceID()),
      (StateMessage{root->DeviceID(), "missed", "controller state unknown", "device_not_found"}));
  EXPECT_EQ(states->at(At(root, "3:300")->DeviceID()).State, types::states::kNormal);
}

// After a password change and revoked tokens, the whole poll fails with unauthorized instead of
// giving states. Adding an icmp device under the controller makes the poll fail with the
// wrong-signature error.
TEST_F(ControllerTree, PollFailures) {
  auto root = DiscoveredTree();
  sim_.SetSettings("main", R"({"password": "changed"})");
  sim_.RevokeTokens("main");
  auto refused = root->GetStateBySubdeviceControl();
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().Message(), "unable to get controller schema: unauthorized");

  // Restores the password so the second tree can be discovered.
  sim_.SetSettings("main", R"({"password": "admin"})");
  auto mixed = DiscoveredTree();
  auto subs = mixed->GetSubDevices();
  subs.push_back(Make("icmp", 9999, {}));
  mixed->SetSubDevices(subs);
  auto wrong_kind = mixed->GetStateBySubdeviceControl();
  ASSERT_FALSE(wrong_kind.has_value());
  EXPECT_TRUE(wrong_kind.error().Is(q5::kErrIncorrectSubdevicesSignature));
}

// A circle polled at top level reads the scheme itself. Its child device needs only a number and
// circle id, and follows the circle: normal, then deactivated once circle 3 is disabled, then
// unavailable once circle 3 is removed.
TEST_F(ControllerTree, TopLevelCircleReadsTheSchemeItself) {
  auto circle = Make(
      "q5_circle", 40,
      q5circle::DeviceParams{.Q5CircleID = "3",
                             .Addr = sim_.ControllerUrl("main"),
                             .Username = "admin",
                             .Password = "admin"},
      {Make("q5_circle_device_t12", 41, cd::DeviceParams{.Q5DeviceID = 300, .Q5CircleID = "3"})});
  auto normal = circle->GetStateBySubdeviceControl();
  ASSERT_TRUE(normal.has_value());
  EXPECT_EQ(normal->at(40).Description, "circle state normal");
  EXPECT_EQ(normal->at(41).Description, "circle device state normal");

  sim_.PatchScheme("main", R"({"circles": {"3": {"enabled": false}}})");
  auto disabled = circle->GetStateBySubdeviceControl();
  ASSERT_TRUE(disabled.has_value());
  EXPECT_EQ(disabled->at(41),
            (StateMessage{41, "deactivated", "circle deactivated", "circle_deactivated"}));

  sim_.PatchScheme("main", R"({"circles": {"3": null}})");
  auto gone = circle->GetStateBySubdeviceControl();
  ASSERT_TRUE(gone.has_value());
  EXPECT_EQ(gone->at(41),
            (StateMessage{41, "device_unavailable", "circle not found", "device_unavailable"}));
}

// A circle device polled at top level reports its port's entry. When the device is found that
// entry is the port's own state; otherwise it is the device's failure message carried onto the
// port.
TEST_F(ControllerTree, TopLevelCircleDeviceReadsTheSchemeItself) {
  auto device = [&](std::string circle_id, int64_t number) {
    return Make("q5_circle_device_t12", 60,
                cd::DeviceParams{.Q5DeviceID = number,
                                 .Q5CircleID = std::move(circle_id),
                                 .DeviceType = "Velmar-T12",
                                 .Addr = sim_.ControllerUrl("main"),
                                 .Username = "admin",
                                 .Password = "admin"},
                {Make("q5_t12_port", 61, port::DeviceParams{.PortID = 0})});
  };
  struct Case {
    std::string circle_id;
    int64_t number;
    StateMessage port_state;
  };
  // Disabling circle 2 gives the deactivated case for device 15.
  sim_.PatchScheme("main", R"({"circles": {"2": {"enabled": false}}})");
  for (const auto& c : std::vector<Case>{
           {"3", 300, {61, "normal", "port state normal", "normal_state"}},
           {"9", 300, {60, "device_unavailable", "circle not found", "circle_not_found"}},
           {"2", 15, {60, "deactivated", "circle deactivated", "circle_deactivated"}},
           {"3", 301, {60, "device_unavailable", "device not found", "device_not_found"}}}) {
    auto states = device(c.circle_id, c.number)->GetStateBySubdeviceControl();
    ASSERT_TRUE(states.has_value());
    // The failure cases are written with the device's id 60, but the port's entry carries its own
    // id 61.
    StateMessage expected = c.port_state;
    expected.DeviceID = 61;
    EXPECT_EQ(states->at(61), expected) << c.circle_id << ":" << c.number;
  }
}

// A GX port polled by itself reads only its own port's flags. missing_at and block_opening on
// device 15 leave port 0 normal, while cable_break on port 1 becomes an alarm with
// device_cable_break.
TEST_F(ControllerTree, PortPolledByItselfReadsItsOwnFlagsOnly) {
  auto port_at = [&](std::string circle_id, int64_t number, int64_t port_id) {
    return Make("q5_gx_port", 80,
                port::DeviceParams{.PortID = port_id,
                                   .Q5DeviceID = number,
                                   .Q5CircleID = std::move(circle_id),
                                   .Addr = sim_.ControllerUrl("main"),
                                   .Username = "admin",
                                   .Password = "admin"});
  };
  sim_.PatchScheme("main", R"({"circles": {
      "2": {"devices": {"15": {"missing_at": "2024-05-01T10:00:00Z", "block_opening": true,
                                "ports": {"1": {"cable_break": true}}}}},
      "3": {"enabled": false}}})");
  struct Case {
    std::string circle_id;
    int64_t number;
    int64_t port_id;
    StateMessage expected;
  };
  for (const auto& c : std::vector<Case>{
           {"2", 15, 0, {80, "normal", "port state normal", "normal_state"}},
           {"2", 15, 1, {80, "alarm", "port alarm", "device_cable_break"}},
           {"2", 15, 7, {80, "device_unavailable", "port not found", "port_not_found"}},
           {"2", 99, 0, {80, "device_unavailable", "device not found", "device_not_found"}},
           {"3", 300, 0, {80, "deactivated", "circle deactivated", "circle_deactivated"}},
           {"4", 1, 0, {80, "device_unavailable", "circle not found", "circle_not_found"}}}) {
    // GetStateBySelfControl returns a message or an error; every case here must give a message and
    // no error.
    auto check = port_at(c.circle_id, c.number, c.port_id)->GetStateBySelfControl();
    EXPECT_FALSE(check.error.has_value());
    ASSERT_TRUE(check.message.has_value());
    EXPECT_EQ(*check.message, c.expected) << c.circle_id << ":" << c.number << ":" << c.port_id;
  }

  // With the session revoked, the self check gives an unauthorized error and no message.
  sim_.SetSettings("main", R"({"password": "changed"})");
  sim_.RevokeTokens("main");
  auto refused = port_at("2", 15, 0)->GetStateBySelfControl();
  EXPECT_FALSE(refused.message.has_value());
  ASSERT_TRUE(refused.error.has_value());
  EXPECT_TRUE(refused.error->Is(q5::connector::kErrUnauthorized));
}

// FetchStatus on the controller sets ExistsInSchema and clears DeviceFinding; on a port it fills
// Q5Status.
TEST_F(ControllerTree, StatusRefreshReadsTheLastScheme) {
  auto root = DiscoveredTree();
  ASSERT_TRUE(root->FetchStatus().has_value());
  EXPECT_TRUE(root->ControllerParams().ExistsInSchema);
  EXPECT_FALSE(root->ControllerParams().DeviceFinding);

  auto status_of = [&](std::string_view addr) {
    auto device = At(root, addr);
    EXPECT_TRUE(device->FetchStatus().has_value());
    return std::any_cast<port::DeviceParams>(device->Params()).Q5Status;
  };
  // The GX port copies the scheme's signals string. T11 and N24 ports share channel configuration
  // 3 yet get different statuses. The unknown model's generic port gets an empty status.
  EXPECT_EQ(status_of("2:15:0"), "closed");
  EXPECT_EQ(status_of("2:16:0"), "reserved");
  EXPECT_EQ(status_of("2:18:0"), "middle_frequency");
  EXPECT_EQ(status_of("3:300:0"), "high_frequency");
  EXPECT_EQ(status_of("2:19:0"), "");
  // GX port 1 gets a device type on FetchStatus, and DisplayToJson writes it under
  // "gx_device_type".
  auto gx = std::dynamic_pointer_cast<port::Q5GXPort>(At(root, "2:15:1"));
  ASSERT_NE(gx, nullptr);
  ASSERT_TRUE(gx->FetchStatus().has_value());
  EXPECT_EQ(gx->GXDeviceType(), "relay");
  boost::json::object doc;
  gx->DisplayToJson(doc);
  EXPECT_EQ(doc.at("gx_device_type"), "relay");

  auto circle = At(root, "3");
  auto device = At(root, "2:17");
  ASSERT_TRUE(circle->FetchStatus().has_value());
  ASSERT_TRUE(device->FetchStatus().has_value());
  EXPECT_TRUE(std::any_cast<q5circle::DeviceParams>(circle->Params()).ExistsInSchema);
  EXPECT_TRUE(std::any_cast<cd::DeviceParams>(device->Params()).ExistsInSchema);
}

// After device 20 leaves the scheme, the P15 port keeps "armed" as its status while ExistsInSchema
// turns false.
TEST_F(ControllerTree, P15PortThatLeftTheSchemeKeepsItsLastStatus) {
  sim_.PatchScheme("main", R"({"circles": {"2": {"devices": {"20": {"type": "Velmar-P15",
      "enabled": true, "ports": {"4": {"id": 4, "signals": "armed"}}}}}}})");
  auto p15 = Make("q5_p15_port", 90,
                  port::DeviceParams{.PortID = 4,
                                     .Q5DeviceID = 20,
                                     .Q5CircleID = "2",
                                     .Addr = sim_.ControllerUrl("main"),
                                     .Username = "admin",
                                     .Password = "admin"});
  // A stand-alone port is tied to a controller id of its own, as the command fixture does for its
  // devices.
  p15->GetBaseDevice().MainParentID = NextControllerId();
  // Each read runs the self check, then the status refresh, and both must succeed even after the
  // device is gone.
  auto read = [&] {
    ASSERT_TRUE(p15->GetStateBySelfControl().message.has_value());
    ASSERT_TRUE(p15->FetchStatus().has_value());
  };
  read();
  auto params = std::any_cast<port::DeviceParams>(p15->Params());
  EXPECT_EQ(params.Q5Status, "armed");
  EXPECT_TRUE(params.ExistsInSchema);

  sim_.PatchScheme("main", R"({"circles": {"2": {"devices": {"20": null}}}})");
  read();
  params = std::any_cast<port::DeviceParams>(p15->Params());
  EXPECT_EQ(params.Q5Status, "armed");
  EXPECT_FALSE(params.ExistsInSchema);
}

}  // namespace
}  // namespace norvane::devices::kinds_test
