// The real program scraped at /metrics while it monitors an ICMP host on 127.0.0.1 and a
// controller of the simulator that refuses its credentials.
#include <gtest/gtest.h>
#include <signal.h>

#include <boost/json.hpp>
#include <filesystem>
#include <fstream>

#include "app/child_process.hpp"
#include "app/program_fixture.hpp"
#include "devices/factory.hpp"
#include "storage/db/db.hpp"
#include "support/database.hpp"
#include "support/http_client.hpp"
#include "support/metrics_text.hpp"
#include "support/q5sim.hpp"
#include "support/wait.hpp"

namespace norvane {
namespace {

using testing::SampleValue;

// Stored as the q5 controller's password so its login fails, which feeds the unauthorized-login
// error series; the scrape text must not contain it either.
constexpr std::string_view kWrongPassword = "wrong-Pa55word-41c7";
// Sent as the token in a websocket path that gets 401; the route label must use the template and
// never this text.
constexpr std::string_view kToken = "tok3nInThePath9d2e";

class MetricsScrape : public testing::ProgramFixture {
 protected:
  MetricsScrape() : ProgramFixture("norvane-metrics") {}

  // Builds the device from its type and JSON params and stores it in the database before the
  // program starts.
  void Store(std::string_view type, const boost::json::object& params) {
    auto device = devices::NewDeviceByType(type);
    ASSERT_TRUE(device);
    ASSERT_TRUE(device->SetParamsFromBytes(boost::json::serialize(params)).has_value());
    device->GetBaseDevice().ConnectionTimeout = std::chrono::seconds(2);
    ASSERT_TRUE(db_->DeviceStorage().PutDevice(device).has_value());
  }

  // Polls the program's standard error until its startup entry names a port; on timeout it returns
  // 0, which the test asserts against.
  uint16_t Start() {
    StartProgram("200ms");
    uint16_t port = 0;
    EXPECT_TRUE(testing::WaitFor([&] {
      return (port = testing::ListeningPort(server_->Stderr())) != 0;
    })) << server_->Stderr();
    return port;
  }
};

TEST_F(MetricsScrape, SeriesFollowTheServerAndPassPromtool) {
  Store("icmp", {{"addr", "127.0.0.1"}});
  Store("q5", {{"addr", sim_.ControllerUrl("main")},
               {"username", "admin"},
               {"password", std::string(kWrongPassword)}});
  const uint16_t port = Start();
  ASSERT_NE(port, 0);
  testing::HttpClient client(port);

  // Paths whose own text must stay out of the labels: a token and an unknown path.
  EXPECT_EQ(client.Get("/v1/ws/events/" + std::string(kToken)).Status, 401);
  // An unknown path must be counted under the route "unmatched", not under its own text.
  EXPECT_EQ(client.Get("/no-such-page-7f3a").Status, 404);

  std::string text;
  // Keeps the latest body in text, which at_least and the checks below read, and checks the
  // content type on each scrape.
  auto scrape = [&] {
    auto response = client.Get("/metrics");
    EXPECT_EQ(response.Status, 200);
    EXPECT_EQ(response.Header("Content-Type"), "text/plain; version=0.0.4; charset=utf-8");
    text = response.Body;
    return text;
  };
  // A missing sample counts as -1, so it fails any want of zero or more; for example, a count of 2
  // against a want of 3 is false.
  auto at_least = [&](std::string_view name, std::string_view labels, double want) {
    return SampleValue(text, name, labels).value_or(-1) >= want;
  };
  // Each series the program records on its own moves within a few cycles.
  const bool moved = testing::WaitFor([&] {
    // Scrapes again on each poll until every listed series has reached its minimum.
    scrape();
    return at_least("norvane_monitoring_cycle_duration_seconds_count", "", 3) &&
           at_least("norvane_monitoring_cycle_lag_seconds_count", "", 1) &&
           at_least("norvane_monitoring_last_cycle_timestamp_seconds", "", 1) &&
           at_least("norvane_monitoring_poll_duration_seconds_count", R"(kind="icmp")", 1) &&
           at_least("norvane_monitoring_poll_duration_seconds_count", R"(kind="q5")", 1) &&
           at_least("norvane_state_changes_total", R"(object="device",state="normal")", 1) &&
           at_least("norvane_events_stored_total", R"(object="device")", 1) &&
           at_least("norvane_controller_errors_total", R"(kind="unauthorized",operation="login")",
                    1) &&
           at_least("norvane_db_connection_wait_seconds_count", "", 1) &&
           at_least("norvane_db_connections_open", "", 1);
  });
  EXPECT_TRUE(moved) << text << server_->Stderr();

  for (std::string_view name : {"process_resident_memory_bytes", "process_virtual_memory_bytes",
                                "process_open_fds", "process_cpu_seconds_total"}) {
    EXPECT_GT(SampleValue(text, name).value_or(0), 0) << name;
  }
  EXPECT_GT(SampleValue(text, "process_threads").value_or(0), 1);
  // The 401 request never upgraded, so no stream is open, and nothing was dropped from a full
  // queue.
  EXPECT_EQ(SampleValue(text, "norvane_websocket_streams"), 0);
  EXPECT_EQ(SampleValue(text, "norvane_events_dropped_total", R"(reason="queue_full")"), 0);

  // The request counter counts the scrapes themselves.
  const auto route = R"(method="GET",route="/metrics",status="200")";
  // Consecutive scrapes must differ by exactly one request on the /metrics route.
  const double before = SampleValue(text, "norvane_http_requests_total", route).value_or(-1);
  scrape();
  EXPECT_EQ(SampleValue(text, "norvane_http_requests_total", route), before + 1) << text;
  // The token request counts once, under the path template.
  EXPECT_EQ(SampleValue(text, "norvane_http_requests_total",
                        R"(method="GET",route="/v1/ws/events/{token}",status="401")"),
            1);
  EXPECT_EQ(SampleValue(text, "norvane_http_requests_total",
                        R"(method="GET",route="unmatched",status="404")"),
            1);
  // None of these texts may appear anywhere in the scrape: the token, the password, the unknown
  // path or the monitored host's address.
  for (std::string_view secret :
       {kToken, kWrongPassword, std::string_view("no-such-page"), std::string_view("127.0.0.1")}) {
    EXPECT_EQ(text.find(secret), std::string::npos) << secret;
  }

  // A status of -1 means promtool could not be run at all; any other nonzero status is a format
  // complaint shown with its output.
  auto checked = testing::PromtoolCheckMetrics(text);
  ASSERT_NE(checked.Status, -1) << "promtool is missing (scripts/setup installs it)";
  EXPECT_EQ(checked.Status, 0) << checked.Output;

  // SIGTERM must end the program with exit status 0.
  server_->Signal(SIGTERM);
  EXPECT_EQ(server_->Wait(), 0);
}

}  // namespace
}  // namespace norvane
