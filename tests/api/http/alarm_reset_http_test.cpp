// Alarm resets over HTTP: the answer by the state the device settles on, and the wait for it,
// which must hold no worker so that other requests go on while many resets wait. No monitoring
// runs here: after the reset the stored state stays "unknown" until the test writes another.

#include <future>

#include "api/http/http_test_base.hpp"
#include "support/wait.hpp"

namespace norvane::api::http {
namespace {

using namespace std::chrono_literals;
using testing::RawConnection;

std::string ResetRequest(const std::string& target, const std::string& token) {
  return "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer " + token +
         "\r\n\r\n";
}

class AlarmResetHttp : public testing::HttpTest {
 protected:
  /// A stored host in a latched alarm; its id.
  static int64_t HostInAlarm(const std::string& name) {
    const int64_t id = StoreDevice(name);
    EXPECT_TRUE(db_->DeviceStorage().UpdateDeviceState(id, "alarm", "host alarm"));
    return id;
  }

  static std::string StoredState(int64_t id) {
    auto device = db_->DeviceStorage().GetDevice(id);
    return device && *device ? (*device)->GetLastState().str() : "";
  }
};

TEST_F(AlarmResetHttp, AnswersByTheStateTheDeviceSettlesOn) {
  StartServer();
  const std::string admin = LogInAs("admin");
  struct Case {
    std::string name;
    /// Written once the reset is made; empty: the state stays "unknown".
    std::string settles_on;
    int status;
    std::string error_type;
  };
  const std::vector<Case> cases{
      {"cleared", "normal", 200, ""},
      {"unchanged", "", 506, "err_device_state_not_changed"},
      {"settled_elsewhere", "error", 508, "err_device_state_still_not_normal"},
  };
  // The cases wait side by side: each takes up to the five polls.
  std::vector<std::future<void>> runs;
  for (const auto& c : cases) {
    runs.push_back(std::async(std::launch::async, [&, c] {
      const int64_t id = HostInAlarm("reset " + c.name);
      std::promise<testing::HttpResponse> answered;
      std::thread reset([&] {
        answered.set_value(testing::HttpClient(Port()).Get(
            "/v1/devices/" + std::to_string(id) + "/alarms/deactivate", admin));
      });
      ASSERT_TRUE(testing::WaitFor([&] { return StoredState(id) == "unknown"; })) << c.name;
      if (!c.settles_on.empty()) {
        EXPECT_TRUE(db_->DeviceStorage().UpdateDeviceState(id, c.settles_on, c.name));
      }
      auto response = answered.get_future().get();
      reset.join();
      EXPECT_EQ(response.Status, c.status) << c.name << ": " << response.Body;
      if (c.error_type.empty()) {
        EXPECT_EQ(testing::Str(response.Json().at("id")), std::to_string(id)) << c.name;
        EXPECT_EQ(testing::Str(response.Json().at("last_state")), "normal") << c.name;
      } else {
        EXPECT_EQ(testing::Str(response.Json().at("error_type")), c.error_type) << c.name;
      }
    }));
  }
  for (auto& run : runs) run.get();

  // A segment reset waits the same way; its members never leave "unknown" here.
  types::Segment segment{.Name = "reset segment", .DeviceIDs = {HostInAlarm("segment member")}};
  ASSERT_TRUE(db_->SegmentsStorage().PutSegment(segment));
  auto response = Client().Get(
      "/v1/segments/" + std::to_string(segment.ID) + "/alarms/deactivate", admin);
  EXPECT_EQ(response.Status, 506) << response.Body;
  EXPECT_EQ(testing::Str(response.Json().at("error_type")), "err_segment_state_not_changed");
}

TEST_F(AlarmResetHttp, WaitingResetsHoldNoWorker) {
  auto o = Options();
  o.IOThreads = 1;
  o.Workers = 2;
  StartServer(o);
  const std::string admin = LogInAs("admin");
  const int64_t id = HostInAlarm("busy host");
  const std::string target = "/v1/devices/" + std::to_string(id) + "/alarms/deactivate";

  // Ten times as many resets as workers; a reset that held its worker while waiting would keep
  // the others queued for minutes.
  constexpr size_t kResets = 20;
  std::vector<std::unique_ptr<RawConnection>> resets;
  for (size_t i = 0; i < kResets; ++i) {
    resets.push_back(std::make_unique<RawConnection>(Port()));
    ASSERT_TRUE(resets.back()->Send(ResetRequest(target, admin)));
  }
  ASSERT_TRUE(testing::WaitFor([&] { return api_sink_->Count("alarms deactivated") == kResets; }))
      << api_sink_->Count("alarms deactivated") << " of " << kResets << " resets made";

  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(Client().Get("/health").Status, 200);
  EXPECT_EQ(Client().Get("/v1/devices/" + std::to_string(id), admin).Status, 200);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);

  for (auto& reset : resets) {
    auto response = reset->ReadResponse();
    EXPECT_EQ(response.Status, 506) << response.Body;
  }
}

}  // namespace
}  // namespace norvane::api::http
