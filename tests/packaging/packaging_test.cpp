// What scripts/package makes and how it is installed: the unit as the service manager reads
// it, the Debian package as lintian judges it, and the update archive installed through the
// update route of a running server in a layout of its own. The service manager itself cannot be
// used from a test; its control program is a script that records the reload.

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>

#include "app/child_process.hpp"
#include "support/database.hpp"
#include "support/form_body.hpp"
#include "support/http_client.hpp"
#include "support/wait.hpp"
#include "util/crypto.hpp"

namespace norvane {
namespace {
namespace fs = std::filesystem;
using testing::ChildProcess;

constexpr std::string_view kVersion = "9.8.7";
constexpr std::string_view kAdminPassword = "package-test-password";

std::string ReadFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

/// The path of a program on PATH, or empty.
std::string Which(const std::string& name) {
  for (const char* dir : {"/usr/bin", "/bin", "/usr/sbin", "/sbin"}) {
    fs::path candidate = fs::path(dir) / name;
    if (::access(candidate.c_str(), X_OK) == 0) return candidate.string();
  }
  return {};
}

// The port the program listens on, from its "HTTP API Server running at" entry; 0 before it.
uint16_t ListeningPort(const std::string& err) {
  auto line = err.find("HTTP API Server running at");
  if (line == std::string::npos) return 0;
  auto field = err.find("addr\x1b[0m=", line);
  if (field == std::string::npos) return 0;
  auto colon = err.find(':', field + 10);
  return static_cast<uint16_t>(std::stoi(err.substr(colon + 1)));
}

class Packaging : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string test = ::testing::UnitTest::GetInstance()->current_test_info()->name();
    dir_ =
        fs::temp_directory_path() / ("norvane-package-" + std::to_string(::getpid()) + "-" + test);
    fs::remove_all(dir_);
    fs::create_directories(dir_ / "console");
    std::ofstream(dir_ / "console" / "index.html") << "packaged console";
  }
  void TearDown() override {
    ::unsetenv("TMPDIR");
    fs::remove_all(dir_);
  }

  /// Runs scripts/package for `what` with `program`; the package's path.
  fs::path Package(const std::string& what, const std::string& program) {
    ChildProcess script("/bin/bash",
                        {NORVANE_SOURCE_DIR "/scripts/package", "--binary", program, "--frontend",
                         (dir_ / "console").string(), "--version", std::string(kVersion), "--out",
                         (dir_ / "out").string(), what},
                        dir_);
    EXPECT_EQ(script.Wait(std::chrono::minutes(5)), 0) << script.Stderr();
    std::string printed = script.Stdout();
    while (!printed.empty() && printed.back() == '\n') printed.pop_back();
    return printed;
  }

  fs::path dir_;
};

TEST_F(Packaging, UnitPassesTheServiceManagersCheck) {
  const std::string analyze = Which("systemd-analyze");
  if (analyze.empty()) GTEST_SKIP() << "systemd-analyze is not installed (Debian package systemd)";
  // The checker wants the program to exist: the same unit, started from a test path.
  fs::create_directories(dir_ / "unit");
  fs::copy_file("/bin/true", dir_ / "norvane");
  std::string unit = ReadFile(NORVANE_SOURCE_DIR "/packaging/norvane.service");
  ASSERT_NE(unit.find("ExecStart=/var/lib/norvane/norvane "), std::string::npos);
  unit = std::regex_replace(unit, std::regex("ExecStart=/var/lib/norvane/norvane"),
                            "ExecStart=" + (dir_ / "norvane").string());
  std::ofstream(dir_ / "unit" / "norvane.service") << unit;

  ChildProcess verify(analyze, {"verify", "--man=no", (dir_ / "unit" / "norvane.service").string()},
                      dir_);
  EXPECT_EQ(verify.Wait(std::chrono::minutes(1)), 0) << verify.Stderr();
  // Unknown or malformed settings are only warned about.
  EXPECT_EQ(verify.Stderr(), "");
  EXPECT_EQ(verify.Stdout(), "");
}

TEST_F(Packaging, DebianPackageHoldsTheServiceAndIsLintClean) {
  // What is checked is the package around the program, not the program's build: a small
  // program keeps the packing and the lint quick on a loaded machine.
  fs::path deb = Package("deb", "/usr/bin/true");
  ASSERT_TRUE(fs::is_regular_file(deb)) << deb;
  EXPECT_EQ(deb.filename().string().substr(0, 14), "norvane_9.8.7_");

  ChildProcess contents("/usr/bin/dpkg-deb", {"--contents", deb.string()}, dir_ / "out");
  ASSERT_EQ(contents.Wait(), 0) << contents.Stderr();
  for (const char* path :
       {"./usr/lib/norvane/norvane-v9.8.7", "./lib/systemd/system/norvane.service",
        "./etc/norvane.yaml", "./usr/share/norvane/frontend/index.html",
        "./usr/share/polkit-1/rules.d/50-norvane.rules"}) {
    EXPECT_NE(contents.Stdout().find(path), std::string::npos) << path << "\n" << contents.Stdout();
  }
  ChildProcess info("/usr/bin/dpkg-deb", {"--info", deb.string()}, dir_ / "out");
  ASSERT_EQ(info.Wait(), 0) << info.Stderr();
  EXPECT_NE(info.Stdout().find("Depends: adduser, "), std::string::npos) << info.Stdout();
  EXPECT_NE(info.Stdout().find("libc6"), std::string::npos) << info.Stdout();

  const std::string lintian = Which("lintian");
  if (lintian.empty()) GTEST_SKIP() << "lintian is not installed (scripts/setup installs it)";
  ChildProcess lint(lintian, {"--tag-display-limit", "0", deb.string()}, dir_ / "out");
  EXPECT_EQ(lint.Wait(std::chrono::minutes(5)), 0) << lint.Stdout() << lint.Stderr();
  std::istringstream lines(lint.Stdout());
  for (std::string line; std::getline(lines, line);) {
    EXPECT_FALSE(line.starts_with("E:")) << line;
  }
}

TEST_F(Packaging, UpdateArchiveInstallsThroughTheRunningServer) {
  // The sanitizer build is large; the quickest compression keeps packing it short.
  ::setenv("ZIPOPT", "-1", 1);
  fs::path archive = Package("archive", NORVANE_BINARY);
  ::unsetenv("ZIPOPT");
  ASSERT_TRUE(fs::is_regular_file(archive)) << archive;
  EXPECT_EQ(archive.filename(), "norvane-update-9.8.7.zip");

  // The layout of an installed server: the program started through its link, the front end,
  // the unit directory, a temporary area of its own.
  testing::TestDatabase database;
  database.Query("UPDATE users SET pswd_hash = $1 WHERE username = 'admin'",
                 {std::optional<std::string>(crypto::HexEncode(crypto::Sha512(kAdminPassword)))});
  for (const char* sub : {"install", "frontend", "systemd", "tmp"})
    fs::create_directories(dir_ / sub);
  std::ofstream(dir_ / "frontend" / "index.html") << "running console";
  std::ofstream(dir_ / "systemd" / "norvane.service") << "an old unit, longer than any new one\n"
                                                      << std::string(10000, '#') << "\n";
  fs::create_symlink(NORVANE_BINARY, dir_ / "install" / "norvane");
  std::ofstream(dir_ / "systemctl")
      << "#!/bin/sh\necho \"$@\" >> '" << (dir_ / "reloads").string() << "'\n";
  fs::permissions(dir_ / "systemctl", fs::perms::owner_all);
  std::ofstream(dir_ / "norvane.yaml")
      << "api:\n  http:\n    addr: \"127.0.0.1:0\"\n    frontend_directory: \""
      << (dir_ / "frontend").string() << "\"\n"
      << "processor:\n  auth:\n    token_secret: package-test-secret\n"
      << "  updater:\n    systemd_directory: \"" << (dir_ / "systemd").string() << "/\"\n"
      << "    systemctl: \"" << (dir_ / "systemctl").string() << "\"\n"
      << "plans:\n  working_directory: ./plans\n  create_directory: true\n"
      << "postgres:\n  dsn: \"" << database.DSN() << "\"\n"
      << "  encryption_key: \"" << testing::kTestEncryptionKey << "\"\n"
      << "  admin_password_hash: \"" << testing::kTestAdminPasswordHash << "\"\n";
  // The server's temporary files (the spooled upload, the unpacked archive) land here.
  ::setenv("TMPDIR", (dir_ / "tmp").c_str(), 1);

  // Each run in a directory of its own, which holds its output.
  auto start = [&](const std::string& run) {
    fs::create_directories(dir_ / run);
    fs::copy_file(dir_ / "norvane.yaml", dir_ / run / "norvane.yaml");
    return std::make_unique<ChildProcess>((dir_ / "install" / "norvane").string(),
                                          std::vector<std::string>{"-config", "norvane"},
                                          dir_ / run);
  };
  auto port_of = [](ChildProcess& child) {
    uint16_t port = 0;
    EXPECT_TRUE(testing::WaitFor([&] { return (port = ListeningPort(child.Stderr())) != 0; },
                                 std::chrono::seconds(60)))
        << child.Stderr();
    return port;
  };

  auto server = start("first");
  uint16_t port = port_of(*server);
  ASSERT_NE(port, 0);
  testing::HttpClient client(port, std::chrono::minutes(3));
  auto login = client.Post("/v1/login", std::string(R"({"username":"admin","password":")") +
                                            std::string(kAdminPassword) + "\"}");
  ASSERT_EQ(login.Status, 200) << login.Body;
  const std::string token(login.Json().at("token").as_string());

  auto answer = client.Send(
      boost::beast::http::verb::post, "/v1/service/update",
      testing::FormWithFile("archive", archive.filename().string(), ReadFile(archive)),
      {{"Authorization", "Bearer " + token}, {"Content-Type", testing::FormContentType()}});
  const auto answered = std::chrono::steady_clock::now();
  ASSERT_EQ(answer.Status, 204) << answer.Body << server->Stderr();
  EXPECT_EQ(server->Wait(std::chrono::seconds(30)), 1) << server->Stderr();
  const auto exited = std::chrono::steady_clock::now();
  EXPECT_GE(exited - answered, std::chrono::milliseconds(900));
  EXPECT_LT(exited - answered, std::chrono::seconds(10));
  EXPECT_NE(server->Stderr().find("shutdown by self update"), std::string::npos);

  const fs::path installed = dir_ / "install" / "norvane-v9.8.7";
  EXPECT_EQ(fs::read_symlink(dir_ / "install" / "norvane"), installed);
  EXPECT_EQ(ReadFile(installed), ReadFile(NORVANE_BINARY));
  EXPECT_EQ(ReadFile(dir_ / "systemd" / "norvane.service"),
            ReadFile(NORVANE_SOURCE_DIR "/packaging/norvane.service"));
  EXPECT_EQ(ReadFile(dir_ / "reloads"), "daemon-reload\n");
  size_t kept = 0;
  for (const auto& entry : fs::directory_iterator(dir_ / "install")) {
    if (entry.path().filename().string().starts_with("front_")) {
      ++kept;
      EXPECT_EQ(ReadFile(entry.path() / "index.html"), "running console");
    }
  }
  EXPECT_EQ(kept, 1u);

  // Started again through the link, as the service manager would, the new version serves the
  // new console.
  server = start("again");
  port = port_of(*server);
  ASSERT_NE(port, 0);
  testing::HttpClient again(port);
  EXPECT_EQ(again.Get("/main").Body, "packaged console");
  server->Signal(SIGTERM);
  EXPECT_EQ(server->Wait(), 0) << server->Stderr();
}

}  // namespace
}  // namespace norvane
