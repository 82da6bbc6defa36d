// What scripts/package makes and how it is installed: the unit as the service manager reads
// it, the Debian package as lintian judges it, and the update archive installed through the
// update route of a running server in a layout of its own. The service manager itself cannot be
// used from a test; its control program is a script that records the reload, and the package is
// installed on a throwaway copy of this machine.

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

// The Debian package installed as root on a copy of this machine (a writable layer over the
// root file system, in a mount namespace of its own), the program started the way the unit
// starts it, and the package purged again. The service manager is not running here; the
// unit's user, directory and capability are applied by setpriv as the unit would.
class ThrowawayRoot {
 public:
  explicit ThrowawayRoot(fs::path work) : work_(std::move(work)) {
    fs::create_directories(work_ / "share");
  }
  fs::path Share() const { return work_ / "share"; }

  /// Starts `command` as root inside the copy.
  std::unique_ptr<ChildProcess> Start(const std::vector<std::string>& command) const {
    std::vector<std::string> args = {"--mount",
                                     "--propagation",
                                     "private",
                                     "/bin/bash",
                                     NORVANE_SOURCE_DIR "/tests/packaging/throwaway_root.sh",
                                     work_.string()};
    args.insert(args.end(), command.begin(), command.end());
    return std::make_unique<ChildProcess>("/usr/bin/unshare", args, work_);
  }
  /// Runs a shell command inside the copy; its standard output, or a failure.
  std::string Shell(const std::string& script) const {
    auto child = Start({"/bin/sh", "-ec", script});
    auto status = child->Wait(std::chrono::minutes(5));
    EXPECT_EQ(status, 0) << script << "\n" << child->Stdout() << child->Stderr();
    return child->Stdout();
  }

 private:
  fs::path work_;
};

std::string UnitSetting(const std::string& unit, const std::string& key) {
  std::smatch match;
  if (!std::regex_search(unit, match, std::regex("\n" + key + "=([^\n]*)"))) return {};
  return match[1];
}

TEST_F(Packaging, DebianPackageInstallsStartsAndPurgesOnACopyOfThisMachine) {
  if (::geteuid() != 0) GTEST_SKIP() << "installing a package needs root";
  if (Which("unshare").empty() || Which("setpriv").empty())
    GTEST_SKIP() << "unshare and setpriv (Debian package util-linux) are needed";
  // The sanitizer build is large; the quickest compression keeps packing it short.
  ::setenv("DPKG_DEB_COMPRESSOR_TYPE", "gzip", 1);
  ::setenv("DPKG_DEB_COMPRESSOR_LEVEL", "1", 1);
  const fs::path deb = Package("deb", NORVANE_BINARY);
  ::unsetenv("DPKG_DEB_COMPRESSOR_TYPE");
  ::unsetenv("DPKG_DEB_COMPRESSOR_LEVEL");
  ASSERT_TRUE(fs::is_regular_file(deb)) << deb;
  ThrowawayRoot machine(dir_ / "machine");
  fs::copy_file(deb, machine.Share() / "norvane.deb");
  // Containers may forbid new mount namespaces or overlays; then there is nothing to install on.
  auto probe = machine.Start({"/bin/true"});
  if (auto status = probe->Wait(); status != 0) {
    GTEST_SKIP() << "no throwaway copy of this machine can be made here: " << probe->Stderr();
  }

  auto install = machine.Start({"/usr/bin/dpkg", "--install", "/mnt/norvane.deb"});
  ASSERT_EQ(install->Wait(std::chrono::minutes(5)), 0) << install->Stdout() << install->Stderr();
  EXPECT_NE(install->Stdout().find("Next steps"), std::string::npos) << install->Stdout();

  // The service's own system user owns its state; the configuration is readable by it only.
  EXPECT_EQ(machine.Shell("getent passwd norvane | cut -d: -f6,7\n"
                          "stat -c '%n %U:%G %a' /var/lib/norvane /var/lib/norvane/norvane-v9.8.7 "
                          "/var/lib/norvane/frontend/index.html /etc/norvane.yaml\n"
                          "readlink /var/lib/norvane/norvane\n"),
            "/var/lib/norvane:/usr/sbin/nologin\n"
            "/var/lib/norvane norvane:norvane 750\n"
            "/var/lib/norvane/norvane-v9.8.7 norvane:norvane 755\n"
            "/var/lib/norvane/frontend/index.html norvane:norvane 644\n"
            "/etc/norvane.yaml root:norvane 640\n"
            "/var/lib/norvane/norvane-v9.8.7\n");

  // The example configuration, completed as its comments and the next steps ask.
  testing::TestDatabase database;
  database.Query("UPDATE users SET pswd_hash = $1 WHERE username = 'admin'",
                 {std::optional<std::string>(crypto::HexEncode(crypto::Sha512(kAdminPassword)))});
  std::ofstream(machine.Share() / "settings.sed")
      << "s|^  dsn: .*|  dsn: \"" << database.DSN() << "\"|\n"
      << "s|^  admin_password_hash: \"\"|  admin_password_hash: \""
      << testing::kTestAdminPasswordHash << "\"|\n"
      << "s|^  encryption_key: \"\"|  encryption_key: \"" << testing::kTestEncryptionKey << "\"|\n"
      << "s|^    addr: \":8080\"|    addr: \"127.0.0.1:0\"|\n"
      << "s|^    token_secret: \"\"|    token_secret: \"package-test-secret\"|\n";
  machine.Shell(
      "sed -f /mnt/settings.sed /etc/norvane.yaml >/mnt/norvane.yaml\n"
      "cat /mnt/norvane.yaml >/etc/norvane.yaml\n");

  // Started as the unit starts it: its user and directory, only the raw-socket capability.
  const std::string unit = ReadFile(NORVANE_SOURCE_DIR "/packaging/norvane.service");
  const std::string user = UnitSetting(unit, "User");
  ASSERT_EQ(UnitSetting(unit, "AmbientCapabilities"), "CAP_NET_RAW");
  std::vector<std::string> command = {"/usr/bin/setpriv",
                                      "--reuid=" + user,
                                      "--regid=" + UnitSetting(unit, "Group"),
                                      "--init-groups",
                                      "--inh-caps=-all,+net_raw",
                                      "--ambient-caps=-all,+net_raw",
                                      "--bounding-set=-all,+net_raw",
                                      "--no-new-privs",
                                      "/usr/bin/env",
                                      "--chdir=" + UnitSetting(unit, "WorkingDirectory")};
  std::istringstream exec(UnitSetting(unit, "ExecStart"));
  for (std::string word; exec >> word;) command.push_back(word);
  auto server = machine.Start(command);
  uint16_t port = 0;
  ASSERT_TRUE(testing::WaitFor([&] { return (port = ListeningPort(server->Stderr())) != 0; },
                               std::chrono::seconds(60)))
      << server->Stderr();
  // Not root, and nothing but the raw-socket capability in effect.
  const std::string status = ReadFile("/proc/" + std::to_string(server->Pid()) + "/status");
  EXPECT_EQ(status.find("\nUid:\t0\t"), std::string::npos) << status;
  EXPECT_NE(status.find("\nCapEff:\t0000000000002000\n"), std::string::npos) << status;

  // An ICMP host answers through the raw socket the capability allows.
  testing::HttpClient client(port, std::chrono::minutes(1));
  auto login = client.Post("/v1/login", std::string(R"({"username":"admin","password":")") +
                                            std::string(kAdminPassword) + "\"}");
  ASSERT_EQ(login.Status, 200) << login.Body;
  const std::string token(login.Json().at("token").as_string());
  auto added = client.Post("/v1/devices/icmp",
                           R"({"description":"Gatehouse switch","addr":"127.0.0.1"})", token);
  ASSERT_EQ(added.Status, 200) << added.Body;
  const std::string host = std::to_string(added.Json().at("id").as_int64());
  EXPECT_TRUE(testing::WaitFor([&] {
    return database
               .Scalar(
                   "SELECT count(*) FROM events WHERE device_id = $1 AND event_state = 'normal'",
                   {host})
               .value_or("0") != "0";
  })) << server->Stderr();
  server->Signal(SIGTERM);
  EXPECT_EQ(server->Wait(), 0) << server->Stderr();

  // Purging takes the program, the console copies and the configuration away again.
  EXPECT_EQ(machine.Shell("dpkg --purge norvane >/dev/null\n"
                          "for p in /var/lib/norvane /etc/norvane.yaml /usr/lib/norvane "
                          "/lib/systemd/system/norvane.service; do [ -e $p ] && echo $p; done; "
                          "true\n"),
            "");
}

}  // namespace
}  // namespace norvane
