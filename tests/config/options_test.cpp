#include "config/options.hpp"

#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>

namespace norvane::options {
namespace {
namespace fs = std::filesystem;
using std::chrono::hours;
using std::chrono::minutes;
using std::chrono::seconds;

class ConfigFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string test = ::testing::UnitTest::GetInstance()->current_test_info()->name();
    std::replace(test.begin(), test.end(), '/', '_');
    root_ =
        fs::temp_directory_path() / ("norvane-options-" + std::to_string(::getpid()) + "-" + test);
    fs::remove_all(root_);
    fs::create_directories(root_ / "cwd");
    fs::create_directories(root_ / "etc");
  }
  void TearDown() override { fs::remove_all(root_); }

  void Write(const std::string& dir, const std::string& file, const std::string& text) {
    std::ofstream(root_ / dir / file) << text;
  }
  Result<Options> Load(const std::string& name = "norvane") {
    return NewFromDirectories(name, {(root_ / "cwd").string(), (root_ / "etc").string()},
                              "/opt/norvane", "norvane");
  }
  Result<Options> LoadText(const std::string& ext, const std::string& text) {
    Write("cwd", "norvane." + ext, text);
    return Load();
  }

  fs::path root_;
};

// The same single setting, api.http.addr, in each supported format.
std::string AddrIn(const std::string& ext, const std::string& addr) {
  if (ext == "json") return R"({"api": {"http": {"addr": ")" + addr + R"("}}})";
  if (ext == "toml") return "[api.http]\naddr = \"" + addr + "\"\n";
  if (ext == "yaml" || ext == "yml") return "api:\n  http:\n    addr: " + addr + "\n";
  if (ext == "ini") return "[api.http]\naddr = " + addr + "\n";
  return "api.http.addr=" + addr + "\n";  // properties, props, prop, dotenv, env
}

TEST_F(ConfigFiles, WorkingDirectoryWinsOverEtc) {
  Write("cwd", "norvane.yaml", AddrIn("yaml", "cwd:1"));
  Write("etc", "norvane.json", AddrIn("json", "etc:1"));
  auto o = Load();
  ASSERT_TRUE(o) << o.error().Message();
  EXPECT_EQ(o->HTTPAPI.Addr, "cwd:1");

  fs::remove(root_ / "cwd" / "norvane.yaml");
  o = Load();
  ASSERT_TRUE(o) << o.error().Message();
  EXPECT_EQ(o->HTTPAPI.Addr, "etc:1");

  fs::remove(root_ / "etc" / "norvane.json");
  o = Load();
  ASSERT_FALSE(o);
  EXPECT_NE(o.error().Message().find("not found"), std::string::npos) << o.error().Message();
}

TEST_F(ConfigFiles, ExtensionsAreTriedInOrder) {
  const std::vector<std::string> order{"json",  "toml", "yaml",   "yml", "properties",
                                       "props", "prop", "dotenv", "env", "ini"};
  // Write from last to first; after each write the newest file is the one that is read.
  for (auto it = order.rbegin(); it != order.rend(); ++it) {
    Write("cwd", "norvane." + *it, AddrIn(*it, *it + ":1"));
    auto o = Load();
    ASSERT_TRUE(o) << *it << ": " << o.error().Message();
    EXPECT_EQ(o->HTTPAPI.Addr, *it + ":1");
  }
}

TEST_F(ConfigFiles, HclIsReportedAsUnsupported) {
  Write("cwd", "norvane.env", AddrIn("env", "env:1"));
  Write("cwd", "norvane.hcl", "api { }");
  auto o = Load();
  ASSERT_FALSE(o);
  EXPECT_NE(o.error().Message().find("hcl configuration format is not supported"),
            std::string::npos)
      << o.error().Message();
}

TEST_F(ConfigFiles, EmptyNameMeansConfig) {
  Write("cwd", "config.toml", AddrIn("toml", "config:1"));
  auto o = Load("");
  ASSERT_TRUE(o) << o.error().Message();
  EXPECT_EQ(o->HTTPAPI.Addr, "config:1");
}

TEST_F(ConfigFiles, HTTPBoundsAreRead) {
  auto o = LoadText("yaml", R"(api:
  http:
    body_limit: 1048576
    header_limit: 8192
    read_header_timeout: 2s
    read_timeout: 30s
    write_timeout: 45s
    idle_timeout: 90s
    workers: 8
    io_threads: 2
)");
  ASSERT_TRUE(o) << o.error().Message();
  EXPECT_EQ(o->HTTPAPI.BodyLimit, 1 << 20);
  EXPECT_EQ(o->HTTPAPI.HeaderLimit, 8192);
  EXPECT_EQ(o->HTTPAPI.ReadHeaderTimeout, seconds(2));
  EXPECT_EQ(o->HTTPAPI.ReadTimeout, seconds(30));
  EXPECT_EQ(o->HTTPAPI.WriteTimeout, seconds(45));
  EXPECT_EQ(o->HTTPAPI.IdleTimeout, seconds(90));
  EXPECT_EQ(o->HTTPAPI.Workers, 8);
  EXPECT_EQ(o->HTTPAPI.IOThreads, 2);
}

TEST_F(ConfigFiles, TLSFilesAreReadAndComeInPairs) {
  auto both = LoadText("yaml", R"(api:
  http:
    tls_certificate: /etc/norvane/tls/server.crt
    tls_private_key: /etc/norvane/tls/server.key
)");
  ASSERT_TRUE(both) << both.error().Message();
  EXPECT_EQ(both->HTTPAPI.TLSCertificate, "/etc/norvane/tls/server.crt");
  EXPECT_EQ(both->HTTPAPI.TLSPrivateKey, "/etc/norvane/tls/server.key");

  auto one = LoadText("yaml", "api:\n  http:\n    tls_private_key: /etc/norvane/tls/server.key\n");
  ASSERT_FALSE(one);
  EXPECT_EQ(one.error().Message(),
            "api.http.tls_private_key is set without api.http.tls_certificate");
}

TEST_F(ConfigFiles, DefaultsFillEveryKeyTheFileLeavesOut) {
  auto o = LoadText("json", "{}");
  ASSERT_TRUE(o) << o.error().Message();
  EXPECT_EQ(o->Database.DSN, "");
  EXPECT_EQ(o->Database.ConnectionTimeout, seconds(5));
  EXPECT_EQ(o->Database.MaxConnections, 25);
  EXPECT_TRUE(o->Database.InitSchemaOnConnect && o->Database.MigrationEnabled &&
              o->Database.MigrateToLatest);
  EXPECT_EQ(o->Database.MigrationVersion, 0);
  EXPECT_EQ(o->HTTPAPI.FrontendDirectory, "./frontend");
  EXPECT_FALSE(o->HTTPAPI.DebugMode);
  EXPECT_EQ(o->HTTPAPI.ShutdownTimeout, seconds(5));
  EXPECT_EQ(o->HTTPAPI.BodyLimit, 16 << 20);
  EXPECT_EQ(o->HTTPAPI.HeaderLimit, 64 << 10);
  EXPECT_EQ(o->HTTPAPI.ReadHeaderTimeout, seconds(10));
  EXPECT_EQ(o->HTTPAPI.ReadTimeout, seconds(60));
  EXPECT_EQ(o->HTTPAPI.WriteTimeout, seconds(60));
  EXPECT_EQ(o->HTTPAPI.IdleTimeout, seconds(60));
  EXPECT_EQ(o->HTTPAPI.Workers, 16);
  EXPECT_EQ(o->HTTPAPI.IOThreads, 0);
  EXPECT_EQ(o->ApplicationOptions.ShutdownTimeout, seconds(5));
  EXPECT_TRUE(o->ApplicationOptions.UseCache);
  EXPECT_EQ(o->Monitoring.Timeout, seconds(2));
  EXPECT_EQ(o->Monitoring.EventChanBuffer, 100);
  const auto& p = o->ProcessorOptions;
  EXPECT_EQ(p.Update.SymlinkName, "norvane");
  EXPECT_EQ(p.Update.ServiceName, "norvane.service");
  EXPECT_EQ(p.Update.SystemDDirectory, "/etc/systemd/system/");
  EXPECT_EQ(p.Update.FrontendDirectory, "./frontend");
  EXPECT_EQ(p.Update.ExecutableDirectory, "/opt/norvane");
  EXPECT_EQ(p.Update.ExecutableName, "norvane");
  EXPECT_EQ(p.SupportedImagesTypes, (std::vector<std::string>{"jpeg", "png", "jpg"}));
  EXPECT_EQ(p.PlanImageFilenameLength, 8);
  EXPECT_EQ(p.TokenExpiry, hours(24));
  EXPECT_EQ(p.TokenLength, 50);
  EXPECT_EQ(p.TokenSecret, "");
  EXPECT_EQ(o->PlansBackgroundsStorage.WorkingDirectory, "");
  EXPECT_FALSE(o->PlansBackgroundsStorage.InitIfNotExists);
  EXPECT_FALSE(o->PlansBackgroundsStorage.BrowseDirectories);
  EXPECT_EQ(o->FrontendStorage.WorkingDirectory, "./frontend");
  EXPECT_FALSE(o->FrontendStorage.InitIfNotExists);
  EXPECT_TRUE(o->FrontendStorage.BrowseDirectories);
  for (const auto* l : {&o->StandartLogger, &o->APILogger, &o->FilesystemLogger}) {
    EXPECT_EQ(l->Level, "INFO");
    EXPECT_EQ(l->SyslogLevel, "INFO");
    EXPECT_EQ(l->Syslog, "");
    EXPECT_TRUE(l->Stdout);
  }
}

// One configuration with keys in mixed letter case, written in each format.
const std::map<std::string, std::string> kMixedCase = {
    {"json", R"({"Postgres": {"DSN": "host=db", "Encryption_Key": "ab", "Admin_Password_Hash": "cd",
                 "Max_Connections": 7},
      "API": {"Http": {"Frontend_Directory": "/srv/front", "Debugger": true}},
      "Application": {"Shutdown_Timeout": "1h30m", "Use_Cache": false},
      "Processor": {"Supported_Images_Format": ["png", "gif"],
                    "Auth": {"Token_Secret": "s3", "TOKEN_EXPIRY": "90m"}},
      "Plans": {"Create_Directory": true},
      "LOG": {"Standart": {"Level": "debug", "Stdout": false}}})"},
    {"yaml", R"(Postgres:
  DSN: host=db
  Encryption_Key: ab
  Admin_Password_Hash: cd
  Max_Connections: 7
API:
  Http:
    Frontend_Directory: /srv/front
    Debugger: true
Application:
  Shutdown_Timeout: 1h30m
  Use_Cache: false
Processor:
  Supported_Images_Format: [png, gif]
  Auth:
    Token_Secret: s3
    TOKEN_EXPIRY: 90m
Plans:
  Create_Directory: "t"
LOG:
  Standart:
    Level: debug
    Stdout: false
)"},
    {"toml", R"([Postgres]
DSN = "host=db"
Encryption_Key = "ab"
Admin_Password_Hash = "cd"
Max_Connections = 7
[API.Http]
Frontend_Directory = "/srv/front"
Debugger = true
[Application]
Shutdown_Timeout = "1h30m"
Use_Cache = false
[Processor]
Supported_Images_Format = "png gif"
[Processor.Auth]
Token_Secret = "s3"
TOKEN_EXPIRY = "90m"
[Plans]
Create_Directory = true
[LOG.Standart]
Level = "debug"
Stdout = false
)"},
    {"properties", R"(# comment
Postgres.DSN = host=db
Postgres.Encryption_Key: ab
Postgres.Admin_Password_Hash=cd
Postgres.Max_Connections=7
API.Http.Frontend_Directory=/srv/front
API.Http.Debugger=1
Application.Shutdown_Timeout=1h30m
Application.Use_Cache=f
Processor.Supported_Images_Format=png gif
Processor.Auth.Token_Secret=s3
Processor.Auth.TOKEN_EXPIRY=90m
Plans.Create_Directory=true
LOG.Standart.Level=debug
LOG.Standart.Stdout=false
)"},
    {"env", R"(# comment
export POSTGRES.DSN="host=db"
POSTGRES.ENCRYPTION_KEY=ab
POSTGRES.ADMIN_PASSWORD_HASH='cd'
POSTGRES.MAX_CONNECTIONS=7 # seven
API.HTTP.FRONTEND_DIRECTORY=/srv/front
API.HTTP.DEBUGGER=true
APPLICATION.SHUTDOWN_TIMEOUT=1h30m
APPLICATION.USE_CACHE=false
PROCESSOR.SUPPORTED_IMAGES_FORMAT="png gif"
PROCESSOR.AUTH.TOKEN_SECRET=s3
PROCESSOR.AUTH.TOKEN_EXPIRY=90m
PLANS.CREATE_DIRECTORY=true
LOG.STANDART.LEVEL=debug
LOG.STANDART.STDOUT=false
)"},
    {"ini", R"(; comment
[Postgres]
DSN = host=db
Encryption_Key = ab
Admin_Password_Hash = "cd"
Max_Connections = 7
[API.Http]
Frontend_Directory = /srv/front
Debugger = true
[Application]
Shutdown_Timeout = 1h30m
Use_Cache = false
[Processor]
Supported_Images_Format = png gif
[Processor.Auth]
Token_Secret = s3
TOKEN_EXPIRY = 90m
[Plans]
Create_Directory = true
[LOG.Standart]
Level = debug
Stdout = false
)"},
};

class Formats : public ConfigFiles, public ::testing::WithParamInterface<std::string> {};

TEST_P(Formats, ReadKeysWithoutRegardToCase) {
  auto o = LoadText(GetParam(), kMixedCase.at(GetParam()));
  ASSERT_TRUE(o) << o.error().Message();
  EXPECT_EQ(o->Database.DSN, "host=db");
  EXPECT_EQ(o->Database.EncryptionKey, "ab");
  EXPECT_EQ(o->Database.AdminPasswordHash, "cd");
  EXPECT_EQ(o->Database.MaxConnections, 7);
  EXPECT_EQ(o->HTTPAPI.FrontendDirectory, "/srv/front");
  EXPECT_EQ(o->ProcessorOptions.Update.FrontendDirectory, "/srv/front");
  EXPECT_EQ(o->FrontendStorage.WorkingDirectory, "/srv/front");
  EXPECT_TRUE(o->HTTPAPI.DebugMode);
  EXPECT_EQ(o->ApplicationOptions.ShutdownTimeout, hours(1) + minutes(30));
  EXPECT_EQ(o->HTTPAPI.ShutdownTimeout, hours(1) + minutes(30));
  EXPECT_FALSE(o->ApplicationOptions.UseCache);
  EXPECT_EQ(o->ProcessorOptions.SupportedImagesTypes, (std::vector<std::string>{"png", "gif"}));
  EXPECT_EQ(o->ProcessorOptions.TokenSecret, "s3");
  EXPECT_EQ(o->ProcessorOptions.TokenExpiry, minutes(90));
  EXPECT_TRUE(o->PlansBackgroundsStorage.InitIfNotExists);
  EXPECT_EQ(o->StandartLogger.Level, "debug");
  EXPECT_FALSE(o->StandartLogger.Stdout);
  EXPECT_EQ(o->DBLogger.Level, "debug");
  EXPECT_FALSE(o->DBLogger.Stdout);
}

INSTANTIATE_TEST_SUITE_P(All, Formats,
                         ::testing::Values("json", "yaml", "toml", "properties", "env", "ini"),
                         [](const auto& i) { return i.param; });

TEST_F(ConfigFiles, SubsystemLoggersInheritOptionByOptionFromStandart) {
  auto o = LoadText("yaml", R"(log:
  standart:
    level: warn
    stdout: false
    syslog: 127.0.0.1:514/udp
  api:
    level: debug
  db:
    stdout: true
    syslog: ""
    syslog_level: error
)");
  ASSERT_TRUE(o) << o.error().Message();
  const LoggerOptions standart{"127.0.0.1:514/udp", "warn", "INFO", false};
  for (const auto* l :
       {&o->HTTPLogger, &o->MonitoringLogger, &o->EventsLogger, &o->FilesystemLogger}) {
    EXPECT_EQ(l->Syslog, standart.Syslog);
    EXPECT_EQ(l->Level, standart.Level);
    EXPECT_EQ(l->SyslogLevel, standart.SyslogLevel);
    EXPECT_EQ(l->Stdout, standart.Stdout);
  }
  EXPECT_EQ(o->APILogger.Level, "debug");
  EXPECT_EQ(o->APILogger.Syslog, "127.0.0.1:514/udp");
  EXPECT_FALSE(o->APILogger.Stdout);
  EXPECT_EQ(o->DBLogger.Level, "warn");
  EXPECT_EQ(o->DBLogger.Syslog, "");
  EXPECT_EQ(o->DBLogger.SyslogLevel, "error");
  EXPECT_TRUE(o->DBLogger.Stdout);
}

TEST_F(ConfigFiles, LogSectionsThatAreNotSectionsFail) {
  struct Case {
    std::string json;
    std::string error;
  };
  const Case cases[] = {
      {R"({"log": {"standart": "info"}})", "unable to load standart logger"},
      {R"({"log": {"api": 5}})", "unable to load api logger"},
      {R"({"log": {"filesystem": []}})", "unable to load filesystem logger"},
      {R"({"log": "info"})", "unable to load log section"},
  };
  for (const auto& c : cases) {
    auto o = LoadText("json", c.json);
    ASSERT_FALSE(o) << c.json;
    EXPECT_EQ(o.error().Message().rfind(c.error, 0), 0u) << o.error().Message();
  }
}

TEST_F(ConfigFiles, UnparsableFilesFail) {
  const std::pair<std::string, std::string> cases[] = {
      {"json", "{\"postgres\": "},
      {"yaml", "postgres: [unclosed"},
      {"toml", "[postgres\ndsn = 1"},
      {"ini", "[postgres\ndsn = x"},
      {"env", "POSTGRES.DSN"},
      {"properties", "a.b=1\na.b.c=2"},
      {"json", "[1, 2]"},
  };
  for (const auto& [ext, text] : cases) {
    fs::remove_all(root_ / "cwd");
    fs::create_directories(root_ / "cwd");
    auto o = LoadText(ext, text);
    ASSERT_FALSE(o) << ext << ": " << text;
    EXPECT_EQ(o.error().Message().rfind("couldn't parse ", 0), 0u) << o.error().Message();
  }
}

TEST_F(ConfigFiles, WrongTypesConvertAsFarAsPossibleElseZero) {
  auto o = LoadText("json", R"({
    "postgres": {"connection_timeout": 3000000000, "max_connections": 10000000000,
                 "migration_version": "12", "init_schema_on_connect": "yes",
                 "migration_enabled": 0, "dsn": 5},
    "monitoring": {"timeout": "5 seconds", "events_chan_buffer": 2.9},
    "api": {"http": {"addr": ["a"], "debugger": "T"}},
    "processor": {"plan_backgroud_filename_length": "abc", "auth": {"token_length": "64"},
                  "supported_images_format": ["png", 1]},
    "application": {"shutdown_timeout": "0", "use_cache": null}})");
  ASSERT_TRUE(o) << o.error().Message();
  EXPECT_EQ(o->Database.ConnectionTimeout, seconds(3));
  EXPECT_EQ(o->Database.MaxConnections, 0);
  EXPECT_EQ(o->Database.MigrationVersion, 12);
  EXPECT_FALSE(o->Database.InitSchemaOnConnect);
  EXPECT_FALSE(o->Database.MigrationEnabled);
  EXPECT_EQ(o->Database.DSN, "5");
  EXPECT_EQ(o->Monitoring.Timeout, Duration(0));
  EXPECT_EQ(o->Monitoring.EventChanBuffer, 2);
  EXPECT_EQ(o->HTTPAPI.Addr, "");
  EXPECT_TRUE(o->HTTPAPI.DebugMode);
  EXPECT_EQ(o->ProcessorOptions.PlanImageFilenameLength, 0);
  EXPECT_EQ(o->ProcessorOptions.TokenLength, 64);
  EXPECT_EQ(o->ProcessorOptions.SupportedImagesTypes, (std::vector<std::string>{"png", "1"}));
  EXPECT_EQ(o->ApplicationOptions.ShutdownTimeout, Duration(0));
  EXPECT_TRUE(o->ApplicationOptions.UseCache) << "null reads as not set";
}

}  // namespace
}  // namespace norvane::options
