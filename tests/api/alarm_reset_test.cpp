// The alarm reset of a device and the wait for its outcome, with monitoring polling the
// simulated controller after the reset.

#include <future>

#include "api/device_api_fixture.hpp"

namespace norvane::api {
namespace {

using std::chrono::steady_clock;
using testing::DeviceApiTest;
using testing::SessionOf;

struct ResetCase {
  std::string_view name;
  /// What the controller reports for the port while the reset waits.
  std::string_view port;
  /// Empty when the reset answers with the device.
  std::string_view error_type;
};

void PrintTo(const ResetCase& c, std::ostream* os) {
  *os << c.name;
}

class AlarmResetTest : public DeviceApiTest, public ::testing::WithParamInterface<ResetCase> {
 protected:
  /// The door port of a new controller, stored in a latched alarm.
  types::DevicePtr DoorInAlarm() {
    auto site = AddController("site");
    EXPECT_NE(site, nullptr);
    if (!site) return nullptr;
    auto door = Find(site, "1:5:0");
    EXPECT_EQ(MonitoredState(door->DeviceID()), "normal");
    EXPECT_TRUE(db_->DeviceStorage().UpdateDeviceState(door->DeviceID(), "alarm", "port alarm"));
    return door;
  }
};

TEST_P(AlarmResetTest, AnswersByTheStateTheDeviceSettlesOn) {
  const auto& c = GetParam();
  auto door = DoorInAlarm();
  ASSERT_NE(door, nullptr);
  sim_.PatchScheme("site", R"({"circles": {"1": {"devices": {"5": {"ports": {"0": )" +
                               std::string(c.port) + "}}}}}}");

  const auto start = steady_clock::now();
  auto reset = processor_->DeactivateAlarm(SessionOf("admin"), door->DeviceID());
  const auto took = steady_clock::now() - start;
  if (c.error_type.empty()) {
    ASSERT_TRUE(reset) << reset.error()->Error();
    ExpectNoSecret(*reset);
    EXPECT_EQ((*reset)->GetLastState().str(), "normal");
    EXPECT_FALSE((*reset)->GetAlarmActive());
    EXPECT_LT(took, std::chrono::seconds(3));
  } else {
    ASSERT_FALSE(reset);
    EXPECT_EQ(reset.error()->Type(), c.error_type);
    // Every one of the five polls was waited for.
    EXPECT_GE(took, ApiProcessor::kAlarmResetPolls * ApiProcessor::kAlarmResetPollInterval);
  }
  EXPECT_TRUE(sink_->Has(log::Level::kInfo, "alarms deactivated"));
}

INSTANTIATE_TEST_SUITE_P(Outcomes, AlarmResetTest,
                         ::testing::Values(ResetCase{"cleared_answers_the_device",
                                                     R"({"alarm": false})", ""},
                                           ResetCase{"still_in_alarm", R"({"alarm": true})",
                                                     error_types::kDeviceStateNotChanged},
                                           ResetCase{"settles_on_another_state", R"({"off": true})",
                                                     error_types::kDeviceStateStillNotNormal}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(AlarmResetTest, WaitingResetsLeaveOtherRequestsFast) {
  auto door = DoorInAlarm();
  ASSERT_NE(door, nullptr);
  sim_.PatchScheme("site", R"({"circles": {"1": {"devices": {"5": {"ports": {"0":
                               {"alarm": true}}}}}}})");
  // More resets at once than the pool has connections, so a reset holding one while it waits
  // would stall everything else.
  constexpr int kResets = 30;
  std::vector<std::future<bool>> resets;
  for (int i = 0; i < kResets; ++i) {
    resets.push_back(std::async(std::launch::async, [&] {
      return !processor_->DeactivateAlarm(SessionOf("admin"), door->DeviceID()).has_value();
    }));
  }
  ASSERT_TRUE(testing::WaitFor([&] { return sink_->Count("alarms deactivated") == kResets; }));
  const auto start = steady_clock::now();
  auto read = processor_->GetDevice(SessionOf("admin"), door->DeviceID());
  EXPECT_TRUE(read);
  EXPECT_LT(steady_clock::now() - start, std::chrono::seconds(1));
  for (auto& reset : resets) EXPECT_TRUE(reset.get()) << "the port never left the alarm";
}

}  // namespace
}  // namespace norvane::api
