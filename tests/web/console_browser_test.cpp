// The operator console in a real browser (Debian's Chromium driven by playwright-core) against
// the real server and PostgreSQL. The browser part is web/tests/browser/console.mjs; this test
// provides what it runs against and keeps its screenshots under the build directory.

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>

#include <filesystem>
#include <fstream>
#include <regex>
#include <string>

#include "app/child_process.hpp"
#include "support/database.hpp"
#include "support/q5sim.hpp"
#include "support/wait.hpp"
#include "util/crypto.hpp"

namespace norvane {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kAdminPassword = "console-test-password";

// One controller: a GX device with a door input and a siren relay.
constexpr std::string_view kScheme = R"({"circles": {
  "1": {"id": "1", "description": "Hall", "enabled": true, "devices": {
    "5": {"type": "Velmar-GX", "description": "Relay box", "enabled": true,
          "ports": {"0": {"id": 0, "description": "Door"},
                    "1": {"id": 1, "description": "Siren"},
                    "2": {"id": 2, "description": "Window"}},
          "options": {"ports": [{"channel_configuration": 1}, {"channel_configuration": 2},
                                {"channel_configuration": 1}]}}}}}})";

// The port from the server's "HTTP API Server running at" entry; 0 before it is written.
int ListeningPort(const std::string& log) {
  static const std::regex kRunning(R"(HTTP API Server running at[^\n]*127\.0\.0\.1:([1-9][0-9]*))");
  std::smatch m;
  return std::regex_search(log, m, kRunning) ? std::stoi(m[1].str()) : 0;
}

class ConsoleInBrowser : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(sim_.Running());
    for (const char* need :
         {NORVANE_NODE, "/usr/bin/chromium", NORVANE_SOURCE_DIR "/web/dist/index.html",
          NORVANE_SOURCE_DIR "/web/node_modules/playwright-core"}) {
      ASSERT_TRUE(fs::exists(need))
          << need << " is missing: scripts/setup and scripts/build provide it";
    }
    database_.Query(
        "UPDATE users SET pswd_hash = $1 WHERE username = 'admin'",
        {std::optional<std::string>(crypto::HexEncode(crypto::Sha512(kAdminPassword)))});
    dir_ = fs::temp_directory_path() / ("norvane-console-" + std::to_string(::getpid()));
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    StartServer(0);
  }
  void TearDown() override {
    server_.reset();
    fs::remove_all(dir_);
  }

  // Starts the server on `port` (0: any free one) and waits until it listens. Each run has a
  // directory of its own, so a new run's log is never mistaken for the last one's.
  void StartServer(int port) {
    const fs::path run = dir_ / ("server-" + std::to_string(++runs_));
    fs::create_directories(run);
    std::ofstream(run / "norvane.yaml")
        << "processor:\n  auth:\n    token_secret: console-test-secret\n"
        << "plans:\n  working_directory: \"" << (dir_ / "plans").string() << "\"\n"
        << "  create_directory: true\n"
        << "monitoring:\n  timeout: 300ms\n"
        << "api:\n  http:\n    addr: \"127.0.0.1:" << port << "\"\n"
        << "    frontend_directory: \"" << NORVANE_SOURCE_DIR << "/web/dist\"\n"
        << "postgres:\n  dsn: \"" << database_.DSN() << "\"\n"
        << "  encryption_key: \"" << testing::kTestEncryptionKey << "\"\n"
        << "  admin_password_hash: \"" << testing::kTestAdminPasswordHash << "\"\n";
    server_.reset();
    server_ =
        std::make_unique<testing::ChildProcess>(NORVANE_BINARY, std::vector<std::string>{}, run);
    ASSERT_TRUE(testing::WaitFor([&] { return (port_ = ListeningPort(server_->Stderr())) != 0; }))
        << server_->Stderr();
  }

  // Stops the server and starts it again on the same port, so the page keeps its origin.
  void RestartServer() {
    const int port = port_;
    server_->Signal(SIGTERM);
    EXPECT_EQ(server_->Wait(), 0) << server_->Stderr();
    previous_stderr_ += server_->Stderr();
    StartServer(port);
  }

  // Runs a browser script against the server; its output explains a failure. The script asks
  // for a server restart by creating <handshake>/restart and waits for <handshake>/restarted.
  void RunBrowser(const std::string& script, const std::vector<std::string>& args) {
    const fs::path handshake = dir_ / "browser";
    fs::create_directories(handshake);
    std::vector<std::string> argv{NORVANE_SOURCE_DIR "/web/tests/browser/" + script};
    argv.insert(argv.end(), args.begin(), args.end());
    testing::ChildProcess browser(NORVANE_NODE, argv, handshake);
    const auto running = [&] {
      siginfo_t info{};
      return ::waitid(P_PID, browser.Pid(), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
             info.si_pid == 0;
    };
    if (testing::WaitFor([&] { return fs::exists(handshake / "restart") || !running(); },
                         std::chrono::minutes(3)) &&
        fs::exists(handshake / "restart")) {
      RestartServer();
      std::ofstream(handshake / "restarted");
    }
    auto status = browser.Wait(std::chrono::minutes(3));
    EXPECT_EQ(status, 0) << browser.Stdout() << browser.Stderr() << "\nserver:\n"
                         << previous_stderr_ << server_->Stderr();
  }

  std::string Url() const { return "http://127.0.0.1:" + std::to_string(port_); }
  fs::path Shots(const std::string& name) const { return fs::path(NORVANE_ARTIFACT_DIR) / name; }

  testing::Q5Sim sim_{kScheme};
  testing::TestDatabase database_;
  fs::path dir_;
  std::unique_ptr<testing::ChildProcess> server_;
  int port_ = 0;
  std::string previous_stderr_;
  int runs_ = 0;
};

TEST_F(ConsoleInBrowser, LogInAndMainScreens) {
  RunBrowser("console.mjs", {Url(), "admin", std::string(kAdminPassword), Shots("main-screens"),
                             sim_.ControllerUrl("main"), sim_.BaseUrl() + "/_sim/main"});
}

TEST_F(ConsoleInBrowser, LiveAlarms) {
  RunBrowser("live.mjs",
             {Url(), std::string(kAdminPassword), Shots("live"), sim_.ControllerUrl("main"),
              sim_.BaseUrl() + "/_sim/main", (dir_ / "browser").string()});
}

}  // namespace
}  // namespace norvane
