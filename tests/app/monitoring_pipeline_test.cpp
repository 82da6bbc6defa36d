// The server from end to end, without its HTTP interface: devices stored in a real PostgreSQL,
// a Q5 controller played by the simulator, an ICMP host on 127.0.0.1, the real program started
// on them, and what it records observed in the database and at the simulator.
#include <gtest/gtest.h>
#include <signal.h>

#include <boost/json.hpp>
#include <filesystem>
#include <fstream>
#include <map>

#include "app/child_process.hpp"
#include "app/program_fixture.hpp"
#include "devices/factory.hpp"
#include "devices/tree_discovery.hpp"
#include "log/logger.hpp"
#include "storage/db/db.hpp"
#include "support/database.hpp"
#include "support/http_client.hpp"
#include "support/metrics_text.hpp"
#include "support/q5sim.hpp"
#include "support/wait.hpp"
#include "types/commands/command.hpp"
#include "types/segments/segment.hpp"

namespace norvane {
namespace {

constexpr std::string_view kScheme = R"({"circles": {
  "1": {"id": "1", "description": "Hall", "enabled": true, "devices": {
    "5": {"type": "Velmar-GX", "description": "Relay box", "enabled": true,
          "ports": {"0": {"id": 0, "description": "Door"},
                    "1": {"id": 1, "description": "Siren"}},
          "options": {"ports": [{"channel_configuration": 1}, {"channel_configuration": 2}]}}}}}})";

class MonitoringPipeline : public testing::ProgramFixture {
 protected:
  MonitoringPipeline() : ProgramFixture("norvane-pipeline", kScheme) {}

  // Stores a controller of the simulator with its whole tree, as an operator's discovery does.
  types::DevicePtr StoreController() {
    auto controller = devices::NewDeviceByType("q5");
    controller->GetBaseDevice().Description = "Main building";
    boost::json::object params{
        {"addr", sim_.ControllerUrl("main")}, {"username", "admin"}, {"password", "admin"}};
    EXPECT_TRUE(controller->SetParamsFromBytes(boost::json::serialize(params)).has_value());
    // The stored column holds at most about 2.15 s.
    controller->GetBaseDevice().ConnectionTimeout = std::chrono::seconds(2);
    EXPECT_TRUE(db_->DeviceStorage().PutDevice(controller).has_value());
    EXPECT_TRUE(devices::DiscoverSubDevices(*controller).has_value());
    auto stored = db_->DeviceStorage().PutDevice(controller);
    EXPECT_TRUE(stored.has_value()) << stored.error().Message();
    return controller;
  }

  void StartServer() { StartProgram("300ms"); }

  bool HasEvent(int64_t device_id, std::string_view state) {
    return database_
               .Scalar("SELECT count(*) FROM events WHERE device_id = $1 AND event_state = $2",
                       {std::to_string(device_id), std::string(state)})
               .value_or("0") != "0";
  }

  std::string StoredState(int64_t device_id) {
    return database_
        .Scalar("SELECT device_last_state || '/' || alarm_active FROM devices WHERE id = $1",
                {std::to_string(device_id)})
        .value_or("");
  }
};

// Finds the device with this internal address below `root`.
types::DevicePtr Find(const types::DevicePtr& root, const std::string& addr) {
  if (root->GetBaseDevice().DeviceInternalAddr == addr) return root;
  for (const auto& sub : root->GetSubDevices()) {
    if (auto found = Find(sub, addr)) return found;
  }
  return nullptr;
}

TEST_F(MonitoringPipeline, AlarmOnAControllerPortIsRecordedAndFiresTheRule) {
  auto controller = StoreController();
  const std::string base = std::to_string(controller->DeviceID());
  auto door = Find(controller, base + ":1:5:0");
  auto siren = Find(controller, base + ":1:5:1");
  ASSERT_NE(door, nullptr);
  ASSERT_NE(siren, nullptr);

  auto host = devices::NewDeviceByType("icmp");
  host->GetBaseDevice().Description = "Gatehouse switch";
  ASSERT_TRUE(host->SetParamsFromBytes(R"({"addr": "127.0.0.1"})").has_value());
  ASSERT_TRUE(db_->DeviceStorage().PutDevice(host).has_value());

  types::Segment hall;
  hall.Name = "Hall";
  hall.DeviceIDs = {door->DeviceID()};
  ASSERT_TRUE(db_->SegmentsStorage().PutSegment(hall).has_value());

  types::Command rule;
  rule.Enabled = true;
  rule.Name = "siren on hall alarm";
  rule.Expressions = {
      types::Expression{types::Statement{types::Condition{"segment", hall.ID, "alarm"}}}};
  rule.Actions = {types::Action{siren->DeviceID(), "channel_turn_on"}};
  ASSERT_TRUE(db_->CommandsStorage().AddOrUpdateCommand(rule).has_value());

  StartServer();
  ASSERT_TRUE(testing::WaitFor([&] { return HasEvent(host->DeviceID(), "normal"); }))
      << server_->Stderr();
  ASSERT_TRUE(testing::WaitFor([&] { return HasEvent(door->DeviceID(), "normal"); }))
      << server_->Stderr();

  sim_.PatchScheme("main", R"({"circles":{"1":{"devices":{"5":{"ports":{"0":{"alarm":true}}}}}}})");

  EXPECT_TRUE(testing::WaitFor([&] { return HasEvent(door->DeviceID(), "alarm"); }))
      << server_->Stderr();
  EXPECT_TRUE(testing::WaitFor([&] { return StoredState(door->DeviceID()) == "alarm/true"; }))
      << StoredState(door->DeviceID());
  // The alarm rolls up the tree: the controller itself ends in alarm too.
  EXPECT_TRUE(testing::WaitFor([&] { return HasEvent(controller->DeviceID(), "alarm"); }));
  EXPECT_TRUE(testing::WaitFor([&] {
    return database_
               .Scalar(
                   "SELECT count(*) FROM events WHERE segment_id = $1 AND event_state = "
                   "'alarm' AND msg = 'segment_alarm_mode'",
                   {std::to_string(hall.ID)})
               .value_or("0") != "0";
  })) << server_->Stderr();
  EXPECT_TRUE(testing::WaitFor([&] {
    auto commands = sim_.State("main").as_object().at("commands").as_array();
    for (const auto& c : commands) {
      if (boost::json::serialize(c).find("RelayOn") != std::string::npos) return true;
    }
    return false;
  })) << boost::json::serialize(sim_.State("main"))
      << server_->Stderr();

  server_->Signal(SIGTERM);
  EXPECT_EQ(server_->Wait(), 0);
  EXPECT_NE(server_->Stderr().find("Application stopped"), std::string::npos) << server_->Stderr();
}

// One flip at the controller is one state change of each object it rolls up to: one stored event
// each, not one per poll that still sees it.
TEST_F(MonitoringPipeline, OneFlipStoresOneEventPerChangedDevice) {
  auto controller = StoreController();
  const std::string base = std::to_string(controller->DeviceID());
  const std::vector<types::DevicePtr> line{controller, Find(controller, base + ":1"),
                                           Find(controller, base + ":1:5"),
                                           Find(controller, base + ":1:5:0")};
  for (const auto& device : line) ASSERT_NE(device, nullptr);
  StartServer();
  uint16_t port = 0;
  ASSERT_TRUE(testing::WaitFor([&] {
    return (port = testing::ListeningPort(server_->Stderr())) != 0;
  })) << server_->Stderr();
  testing::HttpClient client(port);
  const auto polls = [&] {
    return testing::SampleValue(client.Get("/metrics").Body,
                                "norvane_monitoring_poll_duration_seconds_count", R"(kind="q5")")
        .value_or(0);
  };
  // The first finished poll has stored the whole tree's first states.
  ASSERT_TRUE(testing::WaitFor([&] { return polls() >= 1; })) << server_->Stderr();
  const auto before = database_.Scalar("SELECT coalesce(max(id), 0) FROM events");

  sim_.PatchScheme("main", R"({"circles":{"1":{"devices":{"5":{"ports":{"0":{"alarm":true}}}}}}})");
  for (const auto& device : line) {
    ASSERT_TRUE(testing::WaitFor([&] { return HasEvent(device->DeviceID(), "alarm"); }))
        << device->GetBaseDevice().DeviceInternalAddr;
  }
  // A poll under way now may be the one that stored the alarm; the two after it see it again.
  const double seen = polls();
  ASSERT_TRUE(testing::WaitFor([&] { return polls() >= seen + 3; })) << server_->Stderr();

  std::map<std::string, std::string> counts;
  for (const auto& row : database_.Query(
           "SELECT device_id, count(*) FROM events WHERE id > $1 GROUP BY device_id", {before})) {
    counts[row[0].value_or("")] = row[1].value_or("");
  }
  std::map<std::string, std::string> want;
  for (const auto& device : line) want[std::to_string(device->DeviceID())] = "1";
  EXPECT_EQ(counts, want);
}

TEST_F(MonitoringPipeline, EmptyDeviceTableStillRunsAndStops) {
  StartServer();
  EXPECT_TRUE(testing::WaitFor([&] { return server_->WaitingForSignal(); })) << server_->Stderr();
  server_->Signal(SIGTERM);
  EXPECT_EQ(server_->Wait(), 0);
  EXPECT_EQ(server_->Stderr().find("ERRO"), std::string::npos) << server_->Stderr();
}

}  // namespace
}  // namespace norvane
