// The demonstration builder of `scripts/run --demo` against the real server, PostgreSQL and the
// controller simulator: the site it builds is there afterwards and its first incident sets off
// the siren rule at the controller.

#include <gtest/gtest.h>
#include <unistd.h>

#include <boost/json.hpp>
#include <filesystem>
#include <fstream>
#include <regex>
#include <string>

#include "app/child_process.hpp"
#include "support/database.hpp"
#include "support/http_client.hpp"
#include "support/q5sim.hpp"
#include "support/wait.hpp"
#include "util/crypto.hpp"

namespace norvane {
namespace {

namespace fs = std::filesystem;
namespace json = boost::json;

// Set as admin's password in the database and written to the builder's password file; the first
// run uses a different one.
constexpr std::string_view kAdminPassword = "demo-test-password";

// The port from the server's "HTTP API Server running at" entry; 0 before it is written.
int ListeningPort(const std::string& log) {
  // Requires a port starting with 1 to 9, so an address ending in :0 does not match; static so the
  // pattern is compiled once.
  static const std::regex kRunning(R"(HTTP API Server running at[^\n]*127\.0\.0\.1:([1-9][0-9]*))");
  std::smatch m;
  return std::regex_search(log, m, kRunning) ? std::stoi(m[1].str()) : 0;
}

class DemoSite : public ::testing::Test {
 protected:
  void SetUp() override {
    // Fails fast when the simulator did not start, before the database is touched.
    ASSERT_TRUE(sim_.Running());
    // Sets admin's pswd_hash to the hex SHA-512 of kAdminPassword.
    database_.Query(
        "UPDATE users SET pswd_hash = $1 WHERE username = 'admin'",
        {std::optional<std::string>(crypto::HexEncode(crypto::Sha512(kAdminPassword)))});
    // Per-process directory, removed first in case a run with the same pid left files behind.
    dir_ = fs::temp_directory_path() / ("norvane-demo-" + std::to_string(::getpid()));
    fs::remove_all(dir_);
    fs::create_directories(dir_ / "frontend");
    std::ofstream(dir_ / "norvane.yaml")
        << "processor:\n  auth:\n    token_secret: demo-test-secret\n"
        << "plans:\n  working_directory: ./plans\n  create_directory: true\n"
        << "monitoring:\n  timeout: 300ms\n"
        << "api:\n  http:\n    addr: \"127.0.0.1:0\"\n    frontend_directory: ./frontend\n"
        << "postgres:\n  dsn: \"" << database_.DSN() << "\"\n"
        << "  encryption_key: \"" << testing::kTestEncryptionKey << "\"\n"
        << "  admin_password_hash: \"" << testing::kTestAdminPasswordHash << "\"\n";
    server_ =
        std::make_unique<testing::ChildProcess>(NORVANE_BINARY, std::vector<std::string>{}, dir_);
    // The lambda stores the port in port_ as a side effect while polling stderr.
    ASSERT_TRUE(testing::WaitFor([&] { return (port_ = ListeningPort(server_->Stderr())) != 0; }))
        << server_->Stderr();
  }
  void TearDown() override {
    server_.reset();
    fs::remove_all(dir_);
  }

  // Runs the builder with the password in a file; its exit status.
  std::optional<int> RunDemo(std::string_view password, std::vector<std::string> extra,
                             std::string* output) {
    // Each run gets its own numbered directory and password file, so the two runs in the test
    // don't overwrite each other.
    const fs::path run = dir_ / ("demo-" + std::to_string(++runs_));
    fs::create_directories(run);
    std::ofstream(run / "password") << password << "\n";
    std::vector<std::string> args{"--server",        "http://127.0.0.1:" + std::to_string(port_),
                                  "--simulator",     sim_.BaseUrl(),
                                  "--password-file", (run / "password").string()};
    args.insert(args.end(), extra.begin(), extra.end());
    testing::ChildProcess demo(NORVANE_DEMO, args, run);
    auto status = demo.Wait(std::chrono::minutes(2));
    *output = demo.Stdout() + demo.Stderr();
    return status;
  }

  // A non-200 reply adds a failure, but its body is still parsed and returned.
  json::value Get(testing::HttpClient& client, std::string_view target, std::string_view token) {
    auto response = client.Get(target, token);
    EXPECT_EQ(response.Status, 200) << target << " " << response.Body;
    return response.Json();
  }

  testing::Q5Sim sim_;
  testing::TestDatabase database_;
  fs::path dir_;
  std::unique_ptr<testing::ChildProcess> server_;
  int port_ = 0;
  int runs_ = 0;
};

TEST_F(DemoSite, BuildsTheSiteThroughTheApiAndItsFirstIncidentSoundsTheSiren) {
  std::string output;
  // With the wrong password and --steps 0, the builder must exit with status 1 and print "log-in
  // failed".
  EXPECT_EQ(RunDemo("not-the-password", {"--steps", "0"}, &output), 1) << output;
  EXPECT_NE(output.find("log-in failed"), std::string::npos) << output;

  // With the right password, the builder must exit 0; the server's stderr is added to the message
  // to help find the cause.
  ASSERT_EQ(RunDemo(kAdminPassword, {"--steps", "1", "--interval", "2"}, &output), 0)
      << output << "\nserver:\n"
      << server_->Stderr();

  testing::HttpClient client(static_cast<uint16_t>(port_));
  auto login = client.Post(
      "/v1/login", R"({"username":"admin","password":")" + std::string(kAdminPassword) + R"("})");
  ASSERT_EQ(login.Status, 200) << login.Body;
  const std::string token(login.Json().at("token").as_string());

  // Two controllers whose trees were discovered down to their ports, and the ICMP host.
  std::map<std::string, int> top_level;
  int ports = 0;
  // Recurses through subdevices, counting every device at any depth that has a port_id.
  std::function<void(const json::value&)> count = [&](const json::value& device) {
    if (device.as_object().contains("port_id")) ++ports;
    if (const auto* sub = device.as_object().if_contains("subdevices")) {
      for (const auto& child : sub->as_array()) count(child);
    }
  };
  const json::value devices = Get(client, "/v1/devices/", token);
  for (const auto& device : devices.as_array()) {
    ++top_level[std::string(device.at("device_type").as_string())];
    count(device);
  }
  // Exactly one icmp host and two q5 controllers at the top level.
  EXPECT_EQ(top_level, (std::map<std::string, int>{{"icmp", 1}, {"q5", 2}}));
  // The two controllers' discovered trees hold at least 24 port devices between them.
  EXPECT_GE(ports, 24);

  EXPECT_GE(Get(client, "/v1/segments/all", token).as_array().size(), 2u);
  auto rules = Get(client, "/v1/commands", token).as_array();
  ASSERT_FALSE(rules.empty());
  // Every rule the builder created must be enabled.
  for (const auto& rule : rules) EXPECT_TRUE(rule.at("enabled").as_bool()) << rule;

  // Every plan has its drawn background and objects, and the plans link to each other.
  auto plans = Get(client, "/v1/plans/all", token).as_array();
  // The builder is expected to make exactly two plans.
  ASSERT_EQ(plans.size(), 2u);
  for (const auto& plan : plans) {
    const auto& background = plan.at("background");
    ASSERT_TRUE(background.is_object()) << plan;
    EXPECT_GE(background.at("width").as_int64(), 800) << plan;
    auto image = client.Get(
        "/v1/plans/images/get/" + std::string(background.at("filename").as_string()), token);
    EXPECT_EQ(image.Status, 200);
    // The background image must be served back as PNG.
    EXPECT_EQ(image.Header("Content-Type"), "image/png");
    const auto& objects = plan.at("objects").as_array();
    EXPECT_GE(objects.size(), 5u) << plan;
    // A teleport object with a double x must appear on each plan.
    EXPECT_TRUE(std::ranges::any_of(objects, [](const json::value& o) {
      return o.at("type") == "teleport" && o.at("params").at("x").is_double();
    })) << plan;
  }

  // The first incident trips the front door; its segment's rule switches the siren on.
  EXPECT_TRUE(testing::WaitFor(
      [&] {
        // Polls the simulator's controller "north" for a recorded RelayOn command, for up to 30 s.
        const json::value state = sim_.State("north");
        for (const auto& command : state.at("commands").as_array()) {
          if (command.at("command_name") == "RelayOn") return true;
        }
        return false;
      },
      std::chrono::seconds(30)))
      << sim_.State("north") << "\n"
      << server_->Stderr();
}

}  // namespace
}  // namespace norvane
