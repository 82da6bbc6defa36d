#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "app/application.hpp"
#include "app/build_info.hpp"
#include "app/child_process.hpp"
#include "support/database.hpp"
#include "support/http_client.hpp"
#include "support/wait.hpp"

namespace norvane::app {
namespace {
namespace fs = std::filesystem;
using testing::ChildProcess;
using testing::ListeningPort;

// The real program, run in a directory of its own with the configuration a test writes there.
class Program : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string test = ::testing::UnitTest::GetInstance()->current_test_info()->name();
    std::replace(test.begin(), test.end(), '/', '_');
    dir_ =
        fs::temp_directory_path() / ("norvane-process-" + std::to_string(::getpid()) + "-" + test);
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }

  void WriteConfig(const std::string& yaml, const std::string& name = "norvane") {
    std::ofstream(dir_ / (name + ".yaml")) << yaml;
  }
  // A configuration the program starts with: a database of this test's own, the two
  // directories the file storages need and a listening address on a free port.
  std::string Runnable(const std::string& extra = "", std::string dsn = "",
                       std::string encryption_key = std::string(testing::kTestEncryptionKey),
                       const std::string& addr = "127.0.0.1:0",
                       const std::string& frontend_directory = "") {
    if (!database_) database_ = std::make_unique<testing::TestDatabase>();
    fs::create_directories(dir_ / "frontend");
    std::string yaml = "processor:\n  auth:\n    token_secret: test-secret\n";
    yaml += "api:\n  http:\n    addr: \"" + addr + "\"\n";
    // A second "api:" key in `extra` would not be read: the section is written once, here.
    if (!frontend_directory.empty()) {
      yaml += "    frontend_directory: \"" + frontend_directory + "\"\n";
    }
    yaml += "plans:\n  working_directory: ./plans\n  create_directory: true\n";
    if (dsn.empty()) dsn = database_->DSN();
    yaml += "postgres:\n  dsn: \"" + dsn + "\"\n";
    yaml += "  encryption_key: \"" + encryption_key + "\"\n";
    yaml += "  admin_password_hash: \"" + std::string(testing::kTestAdminPasswordHash) + "\"\n";
    return yaml + extra;
  }
  ChildProcess Start(const std::vector<std::string>& args) {
    return ChildProcess(NORVANE_BINARY, args, dir_);
  }

  fs::path dir_;
  std::unique_ptr<testing::TestDatabase> database_;
};

TEST_F(Program, HelpPrintsUsageAndExitsZero) {
  auto child = Start({"-h"});
  EXPECT_EQ(child.Wait(), 0);
  EXPECT_NE(child.Stdout().find("-config"), std::string::npos) << child.Stdout();
  EXPECT_NE(child.Stdout().find("Configuration file name"), std::string::npos) << child.Stdout();
}

TEST_F(Program, UnknownOptionIsNamedAndExitsTwo) {
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"-verbose"}, {"-config", "x", "--verbose=1"}, {"-config"}}) {
    auto child = Start(args);
    EXPECT_EQ(child.Wait(), 2) << args[0];
    std::string err = child.Stderr();
    EXPECT_NE(err.find(args.size() == 1 && args[0] == "-config" ? "-config" : "-verbose"),
              std::string::npos)
        << err;
    EXPECT_NE(err.find("Configuration file name"), std::string::npos) << err;
  }
}

TEST_F(Program, ConfigOptionFormsNameTheFile) {
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"-config", "site"}, {"-config=site"}, {"--config", "site"}}) {
    auto child = Start(args);
    EXPECT_EQ(child.Wait(), 1) << args[0];
    EXPECT_NE(child.Stderr().find("Couldn't load configuration"), std::string::npos);
    EXPECT_NE(child.Stderr().find("\\\"site\\\""), std::string::npos) << child.Stderr();
  }
}

TEST_F(Program, StartUpFailuresAreFatal) {
  // A port some other program listens on.
  boost::asio::io_context ioc;
  boost::asio::ip::tcp::acceptor taken(
      ioc, boost::asio::ip::tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), 0));
  const std::string busy = "127.0.0.1:" + std::to_string(taken.local_endpoint().port());
  struct Case {
    std::string name;
    std::string yaml;  // empty: no configuration file at all
    std::string message;
    std::string error;
    std::string absent = {};  // text the whole output must not hold, such as a password
  };
  std::ofstream(dir_ / "frontend.html") << "a file, not a directory";
  const Case cases[] = {
      {"missing_file", "", "Couldn't load configuration", "not found"},
      {"unparsable_file", "log: [", "Couldn't load configuration", "couldn't parse"},
      {"empty_token_secret", "api:\n  http:\n    addr: 127.0.0.1:0\n",
       "Couldn't load configuration", "token_secret"},
      {"tls_certificate_without_key",
       "processor:\n  auth:\n    token_secret: s\napi:\n  http:\n    tls_certificate: a.crt\n",
       "Couldn't load configuration",
       "api.http.tls_certificate is set without api.http.tls_private_key"},
      {"syslog_without_protocol", Runnable("log:\n  standart:\n    syslog: 127.0.0.1:514\n"),
       "Couldn't initialize loggers", "[log]syslog can be either"},
      {"bad_syslog_level", Runnable("log:\n  db:\n    syslog_level: loud\n"),
       "Couldn't initialize loggers", "loud"},
      {"database_refuses", Runnable("", "postgres://nobody@127.0.0.1:1/x"),
       "Coudln't initialize database", "127.0.0.1"},
      {"no_encryption_key", Runnable("", "", ""), "Coudln't initialize database", "encryption"},
      {"non_positive_cycle", Runnable("monitoring:\n  timeout: 0s\n"),
       "Couldn't initialize monitoring", "timeout"},
      {"address_in_use", Runnable("", "", std::string(testing::kTestEncryptionKey), busy),
       "Couldn't serve", "127.0.0.1"},
      {"malformed_dsn_keeps_its_password", Runnable("", "postgresql://app:S3cr%ZZet@127.0.0.1:1/x"),
       "Coudln't initialize database",
       "cannot parse the connection string: invalid percent-encoded token", "S3cr"},
      {"frontend_directory_is_a_file",
       Runnable("", "", std::string(testing::kTestEncryptionKey), "127.0.0.1:0", "./frontend.html"),
       "Unable to initialize frontend filesystem",
       (dir_ / "frontend.html").string() + ": exists but is not a directory"},
  };
  for (const auto& c : cases) {
    fs::remove(dir_ / "norvane.yaml");
    if (!c.yaml.empty()) WriteConfig(c.yaml);
    auto child = Start({});
    EXPECT_EQ(child.Wait(), 1) << c.name;
    std::string err = child.Stderr();
    EXPECT_NE(err.find("\x1b[31mFATA\x1b[0m " + c.message), std::string::npos)
        << c.name << ": " << err;
    EXPECT_NE(err.find("\x1b[31merror\x1b[0m="), std::string::npos) << c.name << ": " << err;
    EXPECT_NE(err.find(c.error), std::string::npos) << c.name << ": " << err;
    if (!c.absent.empty()) {
      EXPECT_EQ(err.find(c.absent), std::string::npos) << c.name << ": " << err;
    }
  }
}

TEST_F(Program, TerminationSignalShutsDownInOrderAndExitsZero) {
  struct Case {
    int sig;
    std::string description;
  };
  for (const auto& c : {Case{SIGTERM, "terminated"}, Case{SIGINT, "interrupt"}}) {
    WriteConfig(Runnable("application:\n  shutdown_timeout: 3s\n"));
    auto child = Start({});
    ASSERT_TRUE(testing::WaitFor([&] { return child.WaitingForSignal(); })) << child.Stderr();
    child.Signal(c.sig);
    EXPECT_EQ(child.Wait(), 0);
    std::string err = child.Stderr();
    auto got =
        err.find("\x1b[36mINFO\x1b[0m We got " + c.description + ", shutdown application...");
    auto stopping = err.find("\x1b[33mWARN\x1b[0m Stopping application");
    auto stopped = err.find("\x1b[33mWARN\x1b[0m Application stopped");
    ASSERT_NE(got, std::string::npos) << err;
    ASSERT_NE(stopping, std::string::npos) << err;
    ASSERT_NE(stopped, std::string::npos) << err;
    EXPECT_LT(got, stopping);
    // The components close strictly in start-up's reverse dependency order.
    auto last = stopping;
    for (const char* name :
         {"httpapi", "monitoring", "segmentsConsumer", "segments processor", "db"}) {
      auto at = err.find("\x1b[33mWARN\x1b[0m stopped " + std::string(name), last);
      ASSERT_NE(at, std::string::npos) << name << ": " << err;
      last = at;
    }
    EXPECT_LT(last, stopped);
    EXPECT_NE(err.find("\x1b[33mdelay\x1b[0m=3s"), std::string::npos) << err;
  }
}

TEST_F(Program, ServesTheAPIUntilStopped) {
  WriteConfig(Runnable());
  std::ofstream(dir_ / "frontend" / "index.html") << "start page";
  auto child = Start({});
  uint16_t port = 0;
  ASSERT_TRUE(testing::WaitFor([&] { return (port = ListeningPort(child.Stderr())) != 0; }))
      << child.Stderr();
  testing::HttpClient client(port);
  // Health reports the database itself, also with the cache in front of it (the default).
  auto health = client.Get("/health");
  EXPECT_EQ(health.Status, 200);
  EXPECT_EQ(health.Body, R"({"postgresql":{"status":true}})");
  EXPECT_EQ(client.Get("/version").Body, VersionLine(NORVANE_BINARY));
  EXPECT_EQ(client.Get("/main").Body, "start page");
  EXPECT_EQ(client.Get("/v1/users/token").Status, 401);

  child.Signal(SIGTERM);
  EXPECT_EQ(child.Wait(), 0);
  std::string err = child.Stderr();
  auto stopping = err.find("\x1b[33mWARN\x1b[0m Stopping HTTP API Server");
  auto stopped = err.find("\x1b[33mWARN\x1b[0m stopped httpapi");
  ASSERT_NE(stopping, std::string::npos) << err;
  EXPECT_LT(stopping, stopped);
  EXPECT_EQ(err.find("Couldn't serve"), std::string::npos) << err;
}

TEST(LocateExecutable, GivesTheAbsoluteDirectoryAndTheFileName) {
  const std::string cwd = fs::current_path().string();
  struct Case {
    std::string argv0;
    std::string directory;
    std::string name;
  };
  for (const auto& c : {Case{"./build/norvane", cwd + "/build", "norvane"},
                        Case{"build/../bin/norvane", cwd + "/bin", "norvane"},
                        Case{"/opt/norvane/norvane", "/opt/norvane", "norvane"},
                        Case{"/norvane", "/", "norvane"}}) {
    auto where = LocateExecutable(c.argv0);
    ASSERT_TRUE(where) << c.argv0;
    EXPECT_EQ(where->Directory, c.directory) << c.argv0;
    EXPECT_EQ(where->Name, c.name) << c.argv0;
  }
}

TEST(LocateExecutable, BareNameIsFoundThroughPath) {
  // "sh" is started through PATH; its directory is where PATH finds it, not the working one.
  auto where = LocateExecutable("sh");
  ASSERT_TRUE(where);
  EXPECT_TRUE(fs::exists(fs::path(where->Directory) / "sh")) << where->Directory;
  EXPECT_EQ(where->Name, "sh");
}

TEST(VersionLine, UsesTheInvokedPathAsGiven) {
  EXPECT_EQ(VersionLine("./norvane"), std::string("./norvane: git commit=") + build::kGitCommit +
                                          " on branch=" + build::kGitBranch +
                                          " build date=" + build::kBuildDate + " version=0.18.0");
}

}  // namespace
}  // namespace norvane::app
