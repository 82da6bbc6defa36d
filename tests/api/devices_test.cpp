// Device operations against the real database, the controller simulator and a real monitoring
// controller: discovery and its merge with the stored tree, updates, service mode, visibility,
// actions, deletion and overlapping changes.

#include <algorithm>
#include <thread>

#include "api/device_api_fixture.hpp"

namespace norvane::api {
namespace {

using testing::DeviceApiTest;
using testing::kSiteAddrs;
using testing::SessionOf;

// Session with full rights for every call that needs them; the operator sessions below are built
// with a list of allowed device ids and are checked against it.
const types::Session kAdmin = SessionOf("admin");

// std::map yields its keys in std::string order, so the list comes out sorted and is compared with
// SortedAddrs(kSiteAddrs) rather than with the depth-first list itself.
std::vector<std::string> Keys(const std::map<std::string, int64_t>& ids) {
  std::vector<std::string> keys;
  for (const auto& [key, id] : ids) keys.push_back(key);
  return keys;
}

// Takes the list by value, so the caller's list, such as kSiteAddrs, keeps its order.
std::vector<std::string> SortedAddrs(std::vector<std::string> list) {
  std::ranges::sort(list);
  return list;
}

bool Contains(const std::vector<std::string>& list, const std::string& value) {
  return std::ranges::find(list, value) != list.end();
}

/// A device as the HTTP layer decodes a request body: an empty device of the kind, its common
/// keys and its parameters read from the same document.
types::DevicePtr Decode(std::string_view type, const boost::json::object& doc) {
  // One document feeds both readers: FromJson fills the base device's common fields, and the
  // type's parameters are parsed from the same object serialized back to text, as a request body
  // would arrive.
  auto device = devices::NewDeviceByType(type);
  EXPECT_TRUE(types::FromJson(doc, device->GetBaseDevice()));
  EXPECT_TRUE(device->SetParamsFromBytes(boost::json::serialize(doc)));
  return device;
}

// Gives "" both when the key is missing and when it is not a string, so an absent parameter and an
// empty one compare the same.
std::string Param(const types::Device& device, std::string_view key) {
  boost::json::object params;
  device.ParamsToJson(params);
  const auto* value = params.if_contains(key);
  return value && value->is_string() ? std::string(value->as_string()) : "";
}

// The whole kSiteScheme tree is expected below the new controller, each device typed by its model,
// with the password kept in storage and stripped from every answer.
TEST_F(DeviceApiTest, AddingAControllerDiscoversItsTreeAndMonitorsIt) {
  auto added = AddController("site");
  ASSERT_NE(added, nullptr);
  ASSERT_NE(added->DeviceID(), 0);
  const auto ids = IdsByAddr(added);
  EXPECT_EQ(Keys(ids), SortedAddrs(kSiteAddrs));
  // The GX relay box gets its own type, while device 7 of the unknown model Acme-9 falls back to
  // the plain circle device type.
  EXPECT_EQ(Find(added, "1:5")->Type(), "q5_circle_device_gx");
  EXPECT_EQ(Find(added, "1:5:1")->Type(), "q5_gx_port");
  EXPECT_EQ(Find(added, "1:7")->Type(), "q5_circle_device");
  EXPECT_EQ(Find(added, "2:9:0")->Type(), "q5_t12_port");

  // Stored as answered; only the answer went without the password.
  auto stored = Stored(added->DeviceID());
  EXPECT_EQ(IdsByAddr(stored), ids);
  // Ten passwords: the controller plus the nine subdevices of kSiteAddrs, so every stored device
  // of the tree carries the controller password.
  EXPECT_EQ(Passwords(stored), std::vector<std::string>(kSiteAddrs.size() + 1,
                                                        std::string(testing::kControllerPassword)));

  // The restart after the addition started monitoring the new tree.
  EXPECT_EQ(MonitoredState(Find(stored, "1:5:0")->DeviceID()), "normal");

  auto read = processor_->GetDevice(kAdmin, added->DeviceID());
  ASSERT_TRUE(read) << read.error()->Error();
  ExpectNoSecret(*read);
  EXPECT_EQ(IdsByAddr(*read), ids);
  // The read answer must report the device as present in the controller's scheme.
  boost::json::object params;
  (*read)->ParamsToJson(params);
  EXPECT_TRUE(params.at("exists_in_schema").as_bool()) << "the status is refreshed on reading";

  auto all = processor_->GetAllDevices(kAdmin);
  ASSERT_TRUE(all) << all.error()->Error();
  auto listed = std::ranges::find_if(
      *all, [&](const types::DevicePtr& d) { return d->DeviceID() == added->DeviceID(); });
  ASSERT_NE(listed, all->end());
  EXPECT_EQ(IdsByAddr(*listed), ids);
  for (const auto& device : *all) ExpectNoSecret(device);
  // Reading and listing strip the password from their answers only; the stored controller still
  // holds it afterwards.
  EXPECT_EQ(Passwords(Stored(added->DeviceID())).front(), testing::kControllerPassword);
}

// A refused log-in does not fail the addition: the controller is stored alone, and only the error
// log tells that discovery failed.
TEST_F(DeviceApiTest, AControllerThatRefusesTheLogInIsAddedWithoutSubDevices) {
  auto added = processor_->AddDevice(NewController("site", "wrong-password"));
  ASSERT_TRUE(added) << added.error()->Error();
  ASSERT_NE((*added)->DeviceID(), 0);
  EXPECT_TRUE((*added)->GetSubDevices().empty());
  EXPECT_TRUE(Stored((*added)->DeviceID())->GetSubDevices().empty());
  EXPECT_TRUE(sink_->Has(log::Level::kError, "unable to read subdevices for device"));
}

// One reload scenario; each old address that is neither gone nor renewed must keep its id.
struct ReloadCase {
  std::string_view name;
  /// Merged into the controller's scheme before the reload.
  std::string_view patch;
  /// Addresses whose stored devices are deleted.
  std::vector<std::string> gone;
  /// Addresses stored with fresh ids.
  std::vector<std::string> added;
  /// Addresses stored anew while the stored device of the same key stays.
  std::vector<std::string> renewed;
};

// Lets gtest print a failing case by its name instead of its raw bytes.
void PrintTo(const ReloadCase& c, std::ostream* os) {
  *os << c.name;
}

class ReloadTest : public DeviceApiTest, public ::testing::WithParamInterface<ReloadCase> {};

TEST_P(ReloadTest, MergesTheDiscoveredTreeByDeviceKey) {
  const auto& c = GetParam();
  auto before = AddController("site");
  ASSERT_NE(before, nullptr);
  const auto old_ids = IdsByAddr(before);
  // An empty patch reloads the same scheme.
  if (!c.patch.empty()) sim_.PatchScheme("site", c.patch);

  auto reloaded = processor_->ReadSubDevicesForDevice(before->DeviceID(), true);
  ASSERT_TRUE(reloaded) << reloaded.error()->Error();
  ExpectNoSecret(*reloaded);
  const auto new_ids = IdsByAddr(*reloaded);

  // Each old address falls into one of three classes. In the port case, "1:5:1" must vanish from
  // the answer and from storage, while "1:5:0" and every other address must keep its old id.
  for (const auto& [addr, id] : old_ids) {
    if (Contains(c.gone, addr)) {
      EXPECT_FALSE(new_ids.contains(addr)) << addr;
      EXPECT_FALSE(Exists(id)) << addr;
    } else if (Contains(c.renewed, addr)) {
      ASSERT_TRUE(new_ids.contains(addr)) << addr;
      EXPECT_NE(new_ids.at(addr), id) << addr;
      EXPECT_TRUE(Exists(id)) << addr << ": not deleted";
    } else {
      // A missing address compares as 0, which no stored id equals, so a device lost from the tree
      // fails here.
      EXPECT_EQ(new_ids.contains(addr) ? new_ids.at(addr) : 0, id) << addr;
    }
  }
  for (const auto& addr : c.added) {
    ASSERT_TRUE(new_ids.contains(addr)) << addr;
    // A newly appeared address must not reuse the id of any device stored before the reload.
    EXPECT_FALSE(std::ranges::any_of(old_ids, [&](const auto& e) {
      return e.second == new_ids.at(addr);
    })) << addr;
  }
  // Renewed addresses replace devices one for one, so only gone and added change the count: the
  // port case gives 9 - 1 + 1 = 9, and the model case 9 - 0 + 0 = 9.
  EXPECT_EQ(new_ids.size(), old_ids.size() - c.gone.size() + c.added.size());
  for (const auto& [addr, id] : new_ids) EXPECT_TRUE(Exists(id)) << addr;
  // The reload answer goes out without the password, yet the stored controller keeps it.
  EXPECT_EQ(Param(*Stored(before->DeviceID()), "password"), testing::kControllerPassword);
}

// A patch value of null removes that key from the scheme, so port 1 of box 5 disappears while port
// 2 appears.
INSTANTIATE_TEST_SUITE_P(
    Schemes, ReloadTest,
    ::testing::Values(ReloadCase{"same_scheme_keeps_every_id", "", {}, {}, {}},
                      ReloadCase{"port_vanished_and_another_appeared",
                                 R"({"circles": {"1": {"devices": {"5": {"ports":
                       {"1": null, "2": {"id": 2, "description": "Lamp"}}}}}}})",
                                 {"1:5:1"},
                                 {"1:5:2"},
                                 {}},
                      // Same address and type, but another model: not the same equipment.
                      ReloadCase{"model_changed_under_the_same_key",
                                 R"({"circles": {"1": {"devices": {"7": {"type": "Acme-10"}}}}})",
                                 {},
                                 {},
                                 {"1:7", "1:7:0"}}),
    [](const auto& info) { return std::string(info.param.name); });

// settings replace the controller's credentials, patch is merged into its scheme, faults are
// handed to the simulator, and error_type is the type the reload must report.
struct DiscoveryFailure {
  std::string_view name;
  std::string_view settings;
  std::string_view patch;
  std::string_view faults;
  std::string_view error_type;
};

void PrintTo(const DiscoveryFailure& c, std::ostream* os) {
  *os << c.name;
}

class DiscoveryFailureTest : public DeviceApiTest,
                             public ::testing::WithParamInterface<DiscoveryFailure> {};

TEST_P(DiscoveryFailureTest, MapsTheErrorAndStoresNothing) {
  const auto& c = GetParam();
  auto before = AddController("site");
  ASSERT_NE(before, nullptr);
  // Tokens are revoked after the credentials change, so the next request meets the new settings.
  if (!c.settings.empty()) {
    sim_.SetSettings("site", c.settings);
    sim_.RevokeTokens("site");
  }
  if (!c.patch.empty()) sim_.PatchScheme("site", c.patch);
  if (!c.faults.empty()) sim_.SetFaults("site", c.faults);

  auto reloaded = processor_->ReadSubDevicesForDevice(before->DeviceID(), true);
  ASSERT_FALSE(reloaded);
  EXPECT_EQ(reloaded.error()->Type(), c.error_type);
  // Whatever the failure, its error text must not carry the controller password.
  EXPECT_EQ(reloaded.error()->Error().find(testing::kControllerPassword), std::string::npos);
  if (c.error_type == error_types::kUnknownError) {
    EXPECT_FALSE(reloaded.error()->Message().empty());
  }
  // A failed reload leaves the stored tree exactly as the addition stored it.
  EXPECT_EQ(IdsByAddr(Stored(before->DeviceID())), IdsByAddr(before));
  EXPECT_TRUE(sink_->Has(log::Level::kError, "unable to load subdevices"));
}

// In the last case circle 2 gains a device of another model; even with circle 1 read successfully,
// nothing of the partial read may be stored.
INSTANTIATE_TEST_SUITE_P(
    Failures, DiscoveryFailureTest,
    ::testing::Values(
        DiscoveryFailure{"credentials_refused", R"({"password": "changed"})", "", "",
                         error_types::kDeviceAuthenticationFailed},
        DiscoveryFailure{"controller_finding_devices", "",
                         R"({"circles": {"2": {"status": "devices finding"}}})", "",
                         error_types::kQ5InFindingMode},
        DiscoveryFailure{"controller_error", "", "", R"({"scheme": {"status": 500, "times": -1}})",
                         error_types::kUnknownError},
        // The controller and circle 1 are read fine; circle 2 fails half-way down the tree.
        DiscoveryFailure{"failure_half_way_down", "",
                         R"({"circles": {"2": {"devices": {"x": {"type": "Velmar-P15"}}}}})", "",
                         error_types::kUnknownError}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(DeviceApiTest, UpdatesKeepTheTreeAndReachEverySubDevice) {
  auto added = AddController("site");
  ASSERT_NE(added, nullptr);
  const int64_t id = added->DeviceID();
  // "annex" gets the same scheme, so moving the controller there should find the same tree.
  SetUpController("annex");

  // The client sends back what it read, without the password, with another address.
  auto read = processor_->GetDevice(kAdmin, id);
  ASSERT_TRUE(read);
  // The client's document comes from the stripped answer, so it has no password; the update must
  // keep the stored one.
  auto doc = types::DeviceToJson(**read);
  doc["addr"] = sim_.ControllerUrl("annex");
  doc["descr"] = "Annex";
  auto moved = processor_->AddDevice(Decode("q5", doc));
  ASSERT_TRUE(moved) << moved.error()->Error();
  ExpectNoSecret(*moved);
  auto stored = Stored(id);
  // Sending the controller back with its existing id updates it in place: every device keeps its
  // id.
  EXPECT_EQ(IdsByAddr(stored), IdsByAddr(added));
  // The new address reaches every device of the stored tree, not just the controller.
  WalkTree(stored, [&](types::Device& d) {
    EXPECT_EQ(Param(d, "addr"), sim_.ControllerUrl("annex")) << d.DeviceID();
    EXPECT_EQ(Param(d, "password"), testing::kControllerPassword) << d.DeviceID();
  });

  // New credentials reach the whole tree as well.
  const std::string fresh = "q5-Fresh-9051";
  secrets_.push_back(fresh);
  doc["password"] = fresh;
  doc["username"] = "operator2";
  ASSERT_TRUE(processor_->AddDevice(Decode("q5", doc)));
  WalkTree(Stored(id), [&](types::Device& d) {
    EXPECT_EQ(Param(d, "username"), "operator2") << d.DeviceID();
    EXPECT_EQ(Param(d, "password"), fresh) << d.DeviceID();
  });

  // A device of another kind cannot take over the stored controller.
  boost::json::object icmp{{"id", id}, {"descr", "host"}, {"addr", "127.0.0.1"}};
  // The icmp document names the controller's id, but a change of type is refused, and the stored
  // controller and its tree stay untouched.
  auto refused = processor_->AddDevice(Decode("icmp", icmp));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error()->Type(), error_types::kUnknownDeviceType);
  EXPECT_EQ(Stored(id)->Type(), "q5");
  EXPECT_EQ(IdsByAddr(Stored(id)), IdsByAddr(added));
}

TEST_F(DeviceApiTest, ServiceModeReachesTheCirclesButNotDeeper) {
  auto added = AddController("site");
  ASSERT_NE(added, nullptr);
  // Service mode is first switched on and then off, so both directions are checked on the same
  // tree.
  for (bool enabled : {true, false}) {
    auto answer = processor_->SetServiceMode(kAdmin, added->DeviceID(), enabled);
    ASSERT_TRUE(answer) << answer.error()->Error();
    ExpectNoSecret(*answer);
    EXPECT_EQ((*answer)->IsInServiceMode(), enabled);
    auto stored = Stored(added->DeviceID());
    EXPECT_EQ(stored->IsInServiceMode(), enabled);
    for (const auto& addr : kSiteAddrs) {
      // An address without ':' is a circle, the only level below the controller that follows the
      // controller's mode.
      const bool circle = addr.find(':') == std::string::npos;
      EXPECT_EQ(Find(stored, addr)->IsInServiceMode(), circle && enabled) << addr;
    }
  }
}

TEST_F(DeviceApiTest, AnOperatorIsRefusedDevicesOutsideTheAllowedOnes) {
  auto site = AddController("site");
  auto other = AddController("other");
  ASSERT_TRUE(site && other);
  const auto siren = Find(site, "1:5:1");
  // The siren is put in alarm first, so a refused alarm reset can be seen to have left it active.
  ASSERT_TRUE(db_->DeviceStorage().UpdateDeviceState(siren->DeviceID(), "alarm", "port alarm"));

  // The operator may reach the other controller and its whole subtree, but nothing of "site".
  std::vector<int64_t> other_ids{other->DeviceID()};
  for (const auto& [addr, device_id] : IdsByAddr(other)) other_ids.push_back(device_id);
  const auto op = SessionOf("operator", other_ids);
  const int64_t target = siren->DeviceID();

  // A device outside the allowed ones is refused as not found.
  auto expect_refused = [](const auto& result, std::string_view what) {
    ASSERT_FALSE(result) << what;
    EXPECT_EQ(result.error()->Type(), error_types::kDeviceNotFound) << what;
  };
  expect_refused(processor_->GetDevice(op, target), "read");
  expect_refused(processor_->SetServiceMode(op, target, true), "service mode");
  expect_refused(processor_->DeactivateAlarm(op, target), "alarm reset");
  expect_refused(processor_->MakeAction(op, {.CommandName = "channel_turn_on", .DeviceID = target}),
                 "action");

  auto unchanged = Stored(target);
  EXPECT_FALSE(unchanged->IsInServiceMode());
  EXPECT_EQ(unchanged->GetLastState().str(), "alarm");
  EXPECT_TRUE(unchanged->GetAlarmActive());
  // No refused action may reach the controller.
  EXPECT_TRUE(sim_.State("site").at("commands").as_array().empty());

  auto listed = processor_->GetAllDevices(op);
  ASSERT_TRUE(listed);
  EXPECT_FALSE(std::ranges::any_of(
      *listed, [&](const types::DevicePtr& d) { return d->DeviceID() == site->DeviceID(); }));

  // An operator allowed the siren sees its line only, and may switch it.
  const auto allowed = SessionOf("operator", {target});
  // A session allowed only the siren still lists one root, trimmed to the path down to it:
  // controller, circle 1, box 5, siren.
  auto line = processor_->GetAllDevices(allowed);
  ASSERT_TRUE(line);
  ASSERT_EQ(line->size(), 1u);
  ExpectNoSecret(line->front());
  std::vector<int64_t> path;
  WalkTree(line->front(), [&](types::Device& d) { path.push_back(d.DeviceID()); });
  EXPECT_EQ(path, (std::vector<int64_t>{site->DeviceID(), Find(site, "1")->DeviceID(),
                                        Find(site, "1:5")->DeviceID(), target}));
  EXPECT_TRUE(
      processor_->MakeAction(allowed, {.CommandName = "channel_switch", .DeviceID = target}));

  // The administrator may do anything anywhere.
  EXPECT_TRUE(processor_->SetServiceMode(kAdmin, target, true));
  EXPECT_TRUE(Stored(target)->IsInServiceMode());
  EXPECT_TRUE(
      processor_->MakeAction(kAdmin, {.CommandName = "channel_turn_on", .DeviceID = target}));
  // Two commands: the operator's switch and the administrator's turn-on.
  EXPECT_EQ(sim_.State("site").at("commands").as_array().size(), 2u);
}

struct ActionCase {
  std::string_view name;
  std::string addr;
  std::string action;
  /// The command body the controller receives; empty when the action is refused.
  std::string_view sent;
  std::string_view error_type;
};

void PrintTo(const ActionCase& c, std::ostream* os) {
  *os << c.name;
}

class ActionTest : public DeviceApiTest, public ::testing::WithParamInterface<ActionCase> {};

TEST_P(ActionTest, ReachesTheControllerWithTheDriversArguments) {
  const auto& c = GetParam();
  auto site = AddController("site");
  ASSERT_NE(site, nullptr);
  auto target = Find(site, c.addr);
  ASSERT_NE(target, nullptr);

  auto done =
      processor_->MakeAction(kAdmin, {.CommandName = c.action, .DeviceID = target->DeviceID()});
  // Commands are read whether the action succeeded or not; a refused action must leave the list
  // empty.
  const auto sent = sim_.State("site").at("commands").as_array();
  if (c.error_type.empty()) {
    ASSERT_TRUE(done) << done.error()->Error();
    EXPECT_EQ(sent, boost::json::array{boost::json::parse(c.sent)});
  } else {
    ASSERT_FALSE(done);
    EXPECT_EQ(done.error()->Type(), c.error_type);
    EXPECT_TRUE(sent.empty());
  }
}

// Turning on and off both go out as RelayOn and differ only in in_args; a switch becomes
// RelayInvert. A T12 device and its port send the same RemoteControl to device 9.
INSTANTIATE_TEST_SUITE_P(
    Actions, ActionTest,
    ::testing::Values(
        ActionCase{"gx_port_on", "1:5:0", "channel_turn_on",
                   R"({"circle_id": "1", "device_id": 5, "command_name": "RelayOn",
                       "in_args": [1, 0, 0]})"},
        ActionCase{"gx_port_off", "1:5:1", "channel_turn_off",
                   R"({"circle_id": "1", "device_id": 5, "command_name": "RelayOn",
                       "in_args": [2, 1, 0]})"},
        ActionCase{"gx_port_switch", "1:5:1", "channel_switch",
                   R"({"circle_id": "1", "device_id": 5, "command_name": "RelayInvert",
                       "in_args": [2]})"},
        ActionCase{"t12_device", "2:9", "remote_control",
                   R"({"circle_id": "2", "device_id": 9, "command_name": "RemoteControl",
                       "in_args": [0]})"},
        ActionCase{"t12_port", "2:9:0", "remote_control",
                   R"({"circle_id": "2", "device_id": 9, "command_name": "RemoteControl",
                       "in_args": [0]})"},
        ActionCase{"circle_takes_no_actions", "1", "channel_turn_on", "",
                   error_types::kUnknownDeviceType},
        ActionCase{"action_of_another_kind", "1:5:0", "remote_control", "",
                   error_types::kCommandError}),
    [](const auto& info) { return std::string(info.param.name); });

// A plan object pointing at the controller is removed together with the controller and every
// subdevice.
TEST_F(DeviceApiTest, DeletionRemovesThePlanObjectsAndTheWholeTree) {
  auto site = AddController("site");
  ASSERT_NE(site, nullptr);
  types::Plan plan{.Name = "Ground floor"};
  ASSERT_TRUE(db_->PlansStorage().PutPlan(plan));
  types::PlanObject pin{.Name = "controller", .Type = "device", .ObjectID = site->DeviceID()};
  ASSERT_TRUE(db_->PlansStorage().PutPlanObject(pin, plan.ID));

  ASSERT_TRUE(processor_->DeleteDevice(site->DeviceID()));
  EXPECT_FALSE(Exists(site->DeviceID()));
  // The ids come from the addition's answer, since the stored tree is gone.
  for (const auto& [addr, id] : IdsByAddr(site)) EXPECT_FALSE(Exists(id)) << addr;
  auto objects = db_->PlansStorage().GetPlanObjects(plan.ID);
  ASSERT_TRUE(objects);
  EXPECT_TRUE(objects->empty());

  // The storage reports a device that is gone as an error, which is what the deletion answers.
  auto again = processor_->DeleteDevice(site->DeviceID());
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error()->Type(), error_types::kStorageError);
}

// Two controllers with the same tree must not repeat a type. Only types that have commands appear,
// so circles and the GX box are absent.
TEST_F(DeviceApiTest, AvailableCommandsListEachTypeOnce) {
  ASSERT_TRUE(AddController("site"));
  ASSERT_TRUE(AddController("annex"));
  auto available = processor_->GetAvailableCommands();
  ASSERT_TRUE(available) << available.error()->Error();
  auto names = [&](const std::string& type) {
    std::vector<std::string> out;
    for (const auto& command : available->at(type)) out.push_back(command.Name);
    return out;
  };
  std::vector<std::string> types;
  for (const auto& [type, commands] : *available) types.push_back(type);
  EXPECT_EQ(types, (std::vector<std::string>{"q5_circle_device_t12", "q5_gx_port", "q5_t12_port"}));
  EXPECT_EQ(names("q5_gx_port"),
            (std::vector<std::string>{"channel_turn_on", "channel_switch", "channel_turn_off"}));
  EXPECT_EQ(names("q5_t12_port"), std::vector<std::string>{"remote_control"});
}

TEST_F(DeviceApiTest, OverlappingChangesEndConsistentAndMonitored) {
  auto site = AddController("site");
  ASSERT_NE(site, nullptr);
  sim_.PatchScheme("site", R"({"circles": {"1": {"devices": {"5": {"ports":
                               {"2": {"id": 2, "description": "Lamp"}}}}}}})");
  // Both threads reload the same controller at once, after the scheme gained port 2 on box 5.
  std::vector<std::thread> reloads;
  for (int i = 0; i < 2; ++i) {
    reloads.emplace_back([&] {
      auto reloaded = processor_->ReadSubDevicesForDevice(site->DeviceID(), true);
      EXPECT_TRUE(reloaded) << reloaded.error()->Error();
    });
  }
  for (auto& t : reloads) t.join();
  // The new port is stored once (IdsByAddr fails on a repeated address).
  auto ids = IdsByAddr(Stored(site->DeviceID()));
  // Ten: the nine addresses of kSiteAddrs plus the new port "1:5:2".
  EXPECT_EQ(ids.size(), kSiteAddrs.size() + 1);
  EXPECT_TRUE(ids.contains("1:5:2"));

  // Two controllers added at once: the last restart covers both, so both get polled.
  types::DevicePtr north;
  types::DevicePtr south;
  // Each addition restarts monitoring; both controllers must end up polled, whichever order the
  // restarts take.
  std::thread add_north([&] { north = AddController("north"); });
  std::thread add_south([&] { south = AddController("south"); });
  add_north.join();
  add_south.join();
  ASSERT_TRUE(north && south);
  EXPECT_EQ(MonitoredState(north->DeviceID()), "normal");
  EXPECT_EQ(MonitoredState(south->DeviceID()), "normal");
}

TEST_F(DeviceApiTest, AFailedMonitoringRestartIsRetriedUntilTheDevicesCanBeRead) {
  // Stored behind the processor's back: only a restart that succeeds gets it monitored.
  auto controller = NewController("site");
  // Stored directly through the storage, so no monitoring restart happens for it.
  ASSERT_TRUE(db_->DeviceStorage().PutDevice(controller));
  // With the table renamed, every device read fails, and so does each monitoring relaunch.
  database_->Query("ALTER TABLE devices RENAME TO devices_away");
  // The table is restored only after two relaunch failures were logged, which proves the relaunch
  // is retried, not tried once.
  std::thread restore([&] {
    testing::WaitFor([&] { return sink_->Count("unable to relaunch monitoring") >= 2; });
    database_->Query("ALTER TABLE devices_away RENAME TO devices");
  });
  // The deletion fails on its read, and still restarts monitoring on its way out.
  auto deleted = processor_->DeleteDevice(controller->DeviceID());
  restore.join();
  ASSERT_FALSE(deleted);
  EXPECT_EQ(deleted.error()->Type(), error_types::kStorageError);
  EXPECT_GE(sink_->Count("unable to relaunch monitoring"), 2u);
  EXPECT_EQ(MonitoredState(controller->DeviceID()), "normal");
  // The failed deletion removed nothing.
  EXPECT_TRUE(Exists(controller->DeviceID()));
}

}  // namespace
}  // namespace norvane::api
