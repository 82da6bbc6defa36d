// The segment alarm reset against real monitoring: a controller played by the simulator, its
// tree stored in PostgreSQL, the monitoring controller and the segment processor running, and
// the outcome of the reset decided by what the controller reports afterwards.

#include "api/segments_plans_base.hpp"
#include "devices/tree_discovery.hpp"
#include "processors/actions/actions_processor.hpp"
#include "processors/monitoring/controller.hpp"
#include "support/q5sim.hpp"
#include "support/wait.hpp"

namespace norvane::api {
namespace {

using namespace std::chrono_literals;
using testing::Outcome;
using testing::SessionOf;

// Simulator scheme: one enabled circle holding one device "5", whose port "0" starts with alarm
// set to true.
constexpr std::string_view kScheme = R"({"circles": {
  "1": {"id": "1", "description": "Hall", "enabled": true, "devices": {
    "5": {"type": "Velmar-GX", "description": "Door box", "enabled": true,
          "ports": {"0": {"id": 0, "description": "Door", "alarm": true}},
          "options": {"ports": [{"channel_configuration": 1}]}}}}}})";
// Patch that sets alarm to false on that same port, used to make the controller report the alarm
// cleared.
constexpr std::string_view kAlarmCleared =
    R"({"circles":{"1":{"devices":{"5":{"ports":{"0":{"alarm":false}}}}}}})";

class SegmentAlarmsTest : public testing::SegmentsPlansTest {
 public:
  // Monitoring exists only if StartMonitoring ran, and it is closed before the base TearDown runs.
  void TearDown() override {
    if (monitoring_) monitoring_->Close();
    SegmentsPlansTest::TearDown();
  }

  /// A controller of the simulator with its discovered tree; the id of its door port.
  int64_t StoreController(const std::string& name) {
    // The controller is stored once before DiscoverSubDevices and once after, so the discovered
    // tree is written as well. Failures are recorded as test failures, but the method still
    // returns.
    auto controller = devices::NewDeviceByType(types::device_types::kQ5);
    boost::json::object params{
        {"addr", sim_.ControllerUrl(name)}, {"username", "admin"}, {"password", "admin"}};
    EXPECT_TRUE(controller->SetParamsFromBytes(boost::json::serialize(params)));
    controller->GetBaseDevice().Description = name;
    controller->GetBaseDevice().ConnectionTimeout = 2s;
    EXPECT_TRUE(db_->DeviceStorage().PutDevice(controller));
    auto discovered = devices::DiscoverSubDevices(*controller);
    EXPECT_TRUE(discovered) << discovered.error().Message();
    EXPECT_TRUE(db_->DeviceStorage().PutDevice(controller));
    types::DevicePtr device = controller;
    while (!device->GetSubDevices().empty()) device = device->GetSubDevices().front();
    return device->DeviceID();
  }

  /// Monitoring as start-up runs it, with a short cycle, over every stored device.
  void StartMonitoring() {
    // The monitoring controller is wired to the fixture's cache and segment processor. The fan-out
    // starts, every device read through the cache is added, and then the timer starts.
    auto made =
        processors::monitoring::New(cache_, log::Discard(), {200ms, 100}, segments_,
                                    processors::actions::New(nullptr, cache_, log::Discard()));
    ASSERT_TRUE(made) << made.error().Message();
    monitoring_ = *made;
    monitoring_->StartFanOut();
    auto devices = cache_->DeviceStorage().GetDevices();
    ASSERT_TRUE(devices) << devices.error().Message();
    monitoring_->AddDevices(*devices);
    monitoring_->StartTimer();
  }

  // Reads last_state straight from the database, giving "" when there is no value.
  std::string SegmentState(int64_t id) {
    return database_->Scalar("SELECT last_state FROM segments WHERE id = $1", {std::to_string(id)})
        .value_or("");
  }

  testing::Q5Sim sim_{kScheme};
  std::shared_ptr<processors::monitoring::MonitoringController> monitoring_;
};

// Access is checked before existence. An operator allowed only segment + 1 is forbidden from
// segment, while the administrator asking for an unknown id gets segment_not_found.
TEST_F(SegmentAlarmsTest, RefusedBeforeAnythingIsReset) {
  const int64_t segment = StoreSegment("Elsewhere", {});
  EXPECT_EQ(
      api_->DeactivateSegmentAlarms(SessionOf("operator", {}, {segment + 1}), segment).error(),
      ErrForbidden);
  EXPECT_EQ(Outcome(api_->DeactivateSegmentAlarms(admin_, segment + 1000)), "segment_not_found");
}

struct ResetCase {
  std::string_view name;
  /// What the controller does after the alarm was raised.
  std::string_view patch;
  bool scheme_fails = false;
  std::string outcome;
  friend void PrintTo(const ResetCase& c, std::ostream* os) { *os << c.name; }
};

class SegmentAlarmReset : public SegmentAlarmsTest,
                          public ::testing::WithParamInterface<ResetCase> {};

// Each case uses its own controller name in the simulator and waits until the segment is recorded
// as "alarm". It then applies the case's change and resets the segment as an operator. The outcome
// must match, the call must take at least one second and under eight, and "resetting state" must
// be logged exactly once.
TEST_P(SegmentAlarmReset, WaitsForTheSegmentToTurnNormal) {
  const auto& c = GetParam();
  ASSERT_TRUE(sim_.Running());
  const std::string name(c.name);
  sim_.SetScheme(name, kScheme);
  const int64_t door = StoreController(name);
  const int64_t segment = StoreSegment(name, {door});
  auto operator_session = SessionOf("operator", {}, {segment});
  StartMonitoring();
  api_ = Make({}, monitoring_);
  ASSERT_TRUE(testing::WaitFor([&] { return SegmentState(segment) == "alarm"; }))
      << SegmentState(segment);

  // An empty patch leaves the alarm raised. scheme_fails makes every later scheme request answer
  // 500, with times -1.
  if (!c.patch.empty()) sim_.PatchScheme(name, c.patch);
  if (c.scheme_fails) sim_.SetFaults(name, R"({"scheme": {"status": 500, "times": -1}})");

  // An operator allowed the segment resets it, though the door itself is not in its list.
  const auto begin = std::chrono::steady_clock::now();
  auto reset = api_->DeactivateSegmentAlarms(operator_session, segment);
  const auto took = std::chrono::steady_clock::now() - begin;
  EXPECT_EQ(Outcome(reset), c.outcome);
  EXPECT_GE(took, 1s) << "the first poll comes after one second";
  EXPECT_LT(took, 8s);
  EXPECT_EQ(sink_->Count("resetting state"), 1u);
}

// Clearing the alarm gives ok, and an alarm that stays gives err_segment_state_not_changed. A
// controller whose scheme requests fail gives err_segment_state_still_not_normal, even though its
// alarm was cleared.
INSTANTIATE_TEST_SUITE_P(Outcomes, SegmentAlarmReset,
                         ::testing::Values(ResetCase{"cleared", kAlarmCleared, false, "ok"},
                                           ResetCase{"alarm_persists", "", false,
                                                     "err_segment_state_not_changed"},
                                           ResetCase{"controller_fails", kAlarmCleared, true,
                                                     "err_segment_state_still_not_normal"}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace norvane::api
