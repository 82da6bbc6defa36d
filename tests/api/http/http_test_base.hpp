#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <boost/json/serialize.hpp>

#include "api/api_processor.hpp"
#include "api/http/server.hpp"
#include "devices/factory.hpp"
#include "storage/db/db.hpp"
#include "storage/filesystem/file_storage.hpp"
#include "storage/sessions/session_store.hpp"
#include "support/capture_sink.hpp"
#include "support/database.hpp"
#include "support/http_client.hpp"

namespace norvane::testing {

/// A JSON string's text; any other value as JSON text.
inline std::string Str(const boost::json::value& v) {
  return v.is_string() ? std::string(v.get_string()) : boost::json::serialize(v);
}

inline constexpr std::string_view kHttpTokenSecret = "http-test-secret-5b1e0c";

/// The real server on 127.0.0.1 over the real API processor, session store and PostgreSQL (one
/// database per suite), with a front-end and a plan-image directory of its own. The "http" and
/// "api" loggers are captured at every level; every test ends with the check that no entry
/// carried a password or a token the test used.
class HttpTest : public ::testing::Test {
 public:
  static void SetUpTestSuite() {
    database_ = std::make_unique<TestDatabase>();
    auto db = storage::db::DB::New(database_->Options(), log::Discard(), "test", "test");
    ASSERT_TRUE(db) << db.error().Message();
    db_ = std::shared_ptr<storage::db::DB>(std::move(*db));
  }
  static void TearDownTestSuite() {
    if (db_) db_->Close();
    db_.reset();
    database_.reset();
  }

  void SetUp() override {
    namespace fs = std::filesystem;
    std::string test = ::testing::UnitTest::GetInstance()->current_test_info()->name();
    for (auto& c : test) {
      if (c == '/') c = '_';
    }
    dir_ = fs::temp_directory_path() / ("norvane-http-" + std::to_string(::getpid()) + "-" + test);
    fs::remove_all(dir_);
    fs::create_directories(dir_ / "frontend");
    fs::create_directories(dir_ / "plans");
    http_sink_ = std::make_shared<CaptureSink>();
    api_sink_ = std::make_shared<CaptureSink>();
    sessions_ = std::make_shared<storage::sessions::SessionStore>(log::Discard());
    options::APIProcessorOptions processor_options;
    processor_options.TokenSecret = std::string(kHttpTokenSecret);
    // The processor stores backgrounds where the server serves them from.
    auto images = storage::filesystem::FileStorage::New(
        {.WorkingDirectory = (dir_ / "plans").string(), .BrowseDirectories = false},
        log::Discard());
    ASSERT_TRUE(images) << images.error().Message();
    images_ = std::move(*images);
    processor_ = std::make_shared<api::ApiProcessor>(api::ProcessorDeps{
        .Storage = db_,
        .Logger = CaptureLogger(api_sink_),
        .Options = processor_options,
        .Images = images_,
        .Sessions = sessions_,
    });
  }

  void TearDown() override {
    StopServer();
    std::filesystem::remove_all(dir_);
    for (const auto* sink : {http_sink_.get(), api_sink_.get()}) {
      for (const auto& entry : sink->Entries()) {
        for (const auto& secret : secrets_) {
          EXPECT_EQ(entry.message.find(secret), std::string::npos) << entry.message;
          for (const auto& [key, value] : entry.fields) {
            EXPECT_EQ(value.find(secret), std::string::npos) << entry.message << " " << key;
          }
        }
      }
    }
  }

  /// Options of a server on a free loopback port with the debug pages on.
  static options::HTTPAPIOptions Options() {
    options::HTTPAPIOptions o;
    o.Addr = "127.0.0.1:0";
    o.DebugMode = true;
    o.ShutdownTimeout = std::chrono::seconds(5);
    o.IOThreads = 2;
    o.Workers = 4;
    return o;
  }

  /// Starts the server; the dependency map is "postgresql" on the suite's database unless given.
  void StartServer(options::HTTPAPIOptions o = Options(),
                   std::optional<api::http::Dependencies> dependencies = std::nullopt) {
    auto frontend = storage::filesystem::FileStorage::New(
        {.WorkingDirectory = (dir_ / "frontend").string(), .BrowseDirectories = true},
        log::Discard());
    ASSERT_TRUE(frontend);
    if (!dependencies) dependencies = {{"postgresql", api::http::DependencyOf(db_)}};
    server_ = api::http::Server::Init("norvane: version text", o, processor_,
                                      CaptureLogger(api_sink_), images_, std::move(*dependencies),
                                      std::move(*frontend), sessions_, CaptureLogger(http_sink_));
    auto listening = server_->Listen();
    ASSERT_TRUE(listening) << listening.error().Message();
    port_ = server_->Endpoint()->port();
    serve_ = std::thread([this] { served_ = server_->Serve(); });
    client_ = client_tls_ ? std::make_unique<HttpClient>(port_, *client_tls_)
                          : std::make_unique<HttpClient>(port_);
  }

  void StopServer() {
    if (!server_) return;
    server_->Close();
    if (serve_.joinable()) serve_.join();
    server_.reset();
  }

  HttpClient& Client() { return *client_; }
  uint16_t Port() const { return port_; }

  /// Creates a user through the processor; the password is remembered as a secret.
  types::User CreateUser(const std::string& group, std::vector<int64_t> devices = {},
                         std::vector<int64_t> segments = {}, bool enabled = true,
                         std::string password = "") {
    if (password.empty()) password = "Pw" + std::to_string(++counter_) + "s3cretWord";
    secrets_.push_back(password);
    types::NewUser user{
        .Username = "user" + std::to_string(++counter_),
        .Password = password,
        .Enabled = enabled,
        .AccessConfig = types::AccessConfig{.Group = group,
                                            .AllowedDeviceIDs = std::move(devices),
                                            .AllowedSegmentIDs = std::move(segments)}};
    auto created = processor_->AddUser(user);
    EXPECT_TRUE(created) << (created ? "" : created.error()->Error());
    if (!created) return {};
    passwords_[created->Username] = password;
    return *created;
  }

  /// The token of a log-in over HTTP (remembered as a secret), or empty text.
  std::string LogIn(const types::User& user) {
    auto response = Client().Post("/v1/login", LogInBody(user.Username, passwords_[user.Username]));
    EXPECT_EQ(response.Status, 200) << response.Body;
    auto token = response.Json().is_object() && response.Json().as_object().contains("token")
                     ? std::string(response.Json().at("token").as_string())
                     : std::string();
    if (!token.empty()) secrets_.push_back(token);
    return token;
  }

  std::string LogInAs(const std::string& group, std::vector<int64_t> devices = {},
                      std::vector<int64_t> segments = {}) {
    return LogIn(CreateUser(group, std::move(devices), std::move(segments)));
  }

  static std::string LogInBody(const std::string& username, const std::string& password) {
    return R"({"username":")" + username + R"(","password":")" + password + R"("})";
  }

  void Remember(std::string secret) { secrets_.push_back(std::move(secret)); }

  /// A stored ICMP host; its id.
  static int64_t StoreDevice(const std::string& description) {
    auto device = devices::NewDeviceByType(types::device_types::kIcmp);
    EXPECT_TRUE(device->SetParamsFromBytes(R"({"addr":"127.0.0.1"})"));
    device->GetBaseDevice().Description = description;
    auto stored = db_->DeviceStorage().PutDevice(device);
    EXPECT_TRUE(stored) << stored.error().Message();
    return device->DeviceID();
  }

  /// A stored segment without members; its id.
  static int64_t StoreSegment(const std::string& name) {
    types::Segment segment{.Name = name};
    auto stored = db_->SegmentsStorage().PutSegment(segment);
    EXPECT_TRUE(stored) << stored.error().Message();
    return segment.ID;
  }

  static inline std::unique_ptr<TestDatabase> database_;
  static inline std::shared_ptr<storage::db::DB> db_;

  std::filesystem::path dir_;
  std::shared_ptr<CaptureSink> http_sink_;
  std::shared_ptr<CaptureSink> api_sink_;
  std::shared_ptr<storage::sessions::SessionStore> sessions_;
  std::shared_ptr<storage::Filesystem> images_;
  std::shared_ptr<api::ApiProcessor> processor_;
  std::shared_ptr<api::http::Server> server_;
  std::thread serve_;
  Status served_;
  uint16_t port_ = 0;
  std::unique_ptr<HttpClient> client_;
  /// When set before StartServer, Client() speaks HTTPS with these settings.
  std::shared_ptr<boost::asio::ssl::context> client_tls_;
  std::vector<std::string> secrets_;
  std::map<std::string, std::string> passwords_;
  static inline std::atomic<int> counter_{0};
};

}  // namespace norvane::testing
