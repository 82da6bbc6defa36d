/*
 * Sets up API processor tests against one real database per suite, opened in SetUpTestSuite and
 * closed in TearDownTestSuite, while each test gets a fresh capture sink, session store and
 * processor. Helpers store device trees and segments directly through the database, and create
 * users and log in through the processor, recording every password and token in secrets_. TearDown
 * then scans the message and fields of every captured entry for those secrets, so a test whose
 * code logs one fails. SessionOf builds a session in memory for operations that take one without a
 * log-in.
 */
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "api/api_processor.hpp"
#include "devices/factory.hpp"
#include "storage/db/db.hpp"
#include "storage/sessions/session_store.hpp"
#include "support/capture_sink.hpp"
#include "support/database.hpp"

namespace norvane::testing {

// Every processor made in SetUp signs with this secret, so tests that parse or forge tokens must
// use the same value for signatures to match.
inline constexpr std::string_view kTokenSecret = "api-test-secret-7f3c9a";

/// A controller tree stored through the device storage:
///   controller > circle > first (ports p1, p2)
///                       > second (port p3)
struct StoredTree {
  // Filled in the order StoreTree builds the devices; the ids mean something only once PutDevice
  // has stored the tree.
  types::DevicePtr controller, circle, first, p1, p2, second, p3;

  // The seven ids in tree order: the controller first, and each parent before its children.
  std::vector<int64_t> All() const {
    return {controller->DeviceID(), circle->DeviceID(), first->DeviceID(), p1->DeviceID(),
            p2->DeviceID(),         second->DeviceID(), p3->DeviceID()};
  }
};

/// One database per suite, the real session store, and an API processor whose "api" logger is
/// captured. Every test ends with the check that no log entry carried a password or a token
/// that the test used.
class ApiTest : public ::testing::Test {
 public:
  // The database and its handle are static and live for the whole suite, so rows one test writes
  // are still there for the next, and tests need distinct names.
  static void SetUpTestSuite() {
    database_ = std::make_unique<TestDatabase>();
    auto db = storage::db::DB::New(database_->Options(), log::Discard(), "test", "test");
    ASSERT_TRUE(db) << db.error().Message();
    db_ = std::shared_ptr<storage::db::DB>(std::move(*db));
  }
  static void TearDownTestSuite() {
    // Close runs only when the suite opened the database, and the handle is released before the
    // TestDatabase it was opened on.
    if (db_) db_->Close();
    db_.reset();
    database_.reset();
  }

  void SetUp() override {
    // A new sink per test, so Count, Has and the secret scan in TearDown see only this test's
    // entries.
    sink_ = std::make_shared<CaptureSink>();
    sessions_ = std::make_shared<storage::sessions::SessionStore>(log::Discard());
    // The session store is made before the processor, which receives it through MakeProcessor.
    processor_ = MakeProcessor(std::string(kTokenSecret));
  }

  void TearDown() override {
    for (const auto& entry : sink_->Entries()) {
      for (const auto& secret : secrets_) {
        // std::string::find with an empty needle matches at position 0, so an empty secret would
        // fail every entry; it is skipped instead.
        if (secret.empty()) continue;
        EXPECT_EQ(entry.message.find(secret), std::string::npos) << entry.message;
        for (const auto& [key, value] : entry.fields) {
          // Field values are scanned as well as the message, since a secret could be logged as a
          // structured field.
          EXPECT_EQ(value.find(secret), std::string::npos) << entry.message << " " << key;
        }
      }
    }
  }

  // Tests also call this to replace processor_ with one using another secret; the new processor
  // keeps this test's sink, session store and database, so users and sessions made earlier stay
  // visible.
  std::unique_ptr<api::ApiProcessor> MakeProcessor(std::string secret) {
    options::APIProcessorOptions options;
    options.TokenSecret = std::move(secret);
    return std::make_unique<api::ApiProcessor>(api::ProcessorDeps{
        .Storage = db_, .Logger = CaptureLogger(sink_), .Options = options, .Sessions = sessions_});
  }

  /// A new controller tree, stored with fresh ids.
  static StoredTree StoreTree(const std::string& name) {
    // Builds one device of the given type; only a controller gets connection parameters, with an
    // address on port 1 and test credentials, while every other type takes an empty parameter
    // object.
    auto make = [&](std::string_view type, const std::string& what) {
      auto device = devices::NewDeviceByType(type);
      EXPECT_TRUE(device->SetParamsFromBytes(
          type == types::device_types::kQ5
              ? R"({"addr":"http://127.0.0.1:1/","username":"u","password":"p"})"
              : "{}"));
      // The description carries the tree name, so trees stored by different tests in the shared
      // database can be told apart.
      device->GetBaseDevice().Description = name + " " + what;
      // A one-second timeout keeps any attempt to reach the controller address short.
      device->GetBaseDevice().ConnectionTimeout = std::chrono::seconds(1);
      return device;
    };
    namespace dt = types::device_types;
    StoredTree t{make(dt::kQ5, "controller"),        make(dt::kQ5Circle, "circle"),
                 make(dt::kQ5CircleDevice, "first"), make(dt::kQ5DevicePort, "p1"),
                 make(dt::kQ5DevicePort, "p2"),      make(dt::kQ5CircleDevice, "second"),
                 make(dt::kQ5DevicePort, "p3")};
    // The links are made before storing and only the controller is passed to PutDevice, so the
    // rest of the tree is reached through its subdevices.
    t.first->SetSubDevices({t.p1, t.p2});
    t.second->SetSubDevices({t.p3});
    t.circle->SetSubDevices({t.first, t.second});
    t.controller->SetSubDevices({t.circle});
    auto stored = db_->DeviceStorage().PutDevice(t.controller);
    EXPECT_TRUE(stored) << stored.error().Message();
    return t;
  }

  // The id is read from segment after PutSegment, not from the result of the put.
  static int64_t StoreSegment(const std::string& name) {
    types::Segment segment{.Name = name};
    auto stored = db_->SegmentsStorage().PutSegment(segment);
    EXPECT_TRUE(stored) << stored.error().Message();
    return segment.ID;
  }

  /// Creates the user through the processor; the password is remembered as a secret.
  types::User CreateUser(const std::string& username, const std::string& password,
                         std::string group = "operator", std::vector<int64_t> devices = {},
                         std::vector<int64_t> segments = {}, bool enabled = true) {
    // Remembered before the call, so the password is scanned for in logs even when creation fails.
    if (!password.empty()) secrets_.push_back(password);
    types::NewUser user{
        .Username = username,
        .Name = "N",
        .Surname = "S",
        .Patronymic = "P",
        .Password = password,
        .Enabled = enabled,
        .AccessConfig = types::AccessConfig{.Group = std::move(group),
                                            .AllowedDeviceIDs = std::move(devices),
                                            .AllowedSegmentIDs = std::move(segments)}};
    auto created = processor_->AddUser(user);
    EXPECT_TRUE(created) << (created ? "" : created.error()->Error());
    // On failure a default user comes back; the EXPECT above has already recorded the failure and
    // the caller carries on.
    return created ? *created : types::User{};
  }

  /// The token of a successful log-in (remembered as a secret), or empty text.
  std::string LogIn(const std::string& username, const std::string& password) {
    // A failed log-in returns empty text, and nothing is added to secrets_.
    auto response = processor_->Login({.Username = username, .Password = password});
    EXPECT_TRUE(response) << (response ? "" : response.error()->Error());
    if (!response) return {};
    secrets_.push_back(response->Token);
    return response->Token;
  }

  /// The allowed devices of the user as stored, ascending.
  static std::vector<int64_t> StoredDevices(const std::string& id) {
    // Reads the users storage directly, without the processor.
    auto user = db_->UsersStorage().GetUserByID(id);
    EXPECT_TRUE(user && *user);
    // Empty when the read fails or finds no user; the EXPECT above records that case.
    return user && *user ? (*user)->AccessConfig->AllowedDeviceIDs : std::vector<int64_t>{};
  }

  static std::vector<int64_t> Sorted(std::vector<int64_t> ids) {
    // Lets tests compare id lists regardless of their order.
    std::ranges::sort(ids);
    return ids;
  }

  static inline std::unique_ptr<TestDatabase> database_;
  static inline std::shared_ptr<storage::db::DB> db_;

  std::shared_ptr<CaptureSink> sink_;
  std::shared_ptr<storage::sessions::SessionStore> sessions_;
  std::unique_ptr<api::ApiProcessor> processor_;
  std::vector<std::string> secrets_;
};

/// A session as authentication makes it, for operations that take one.
inline types::Session SessionOf(std::string group, std::vector<int64_t> devices = {},
                                std::vector<int64_t> segments = {}) {
  // Every session built here has this same user id and the username "viewer"; only the group and
  // the two lists vary.
  types::User user{.ID = "00000000-0000-4000-8000-000000000001", .Username = "viewer"};
  user.Enabled = true;
  user.AccessConfig = types::AccessConfig{.Group = std::move(group),
                                          .AllowedDeviceIDs = std::move(devices),
                                          .AllowedSegmentIDs = std::move(segments)};
  // Built in memory only; nothing here adds it to sessions_.
  return types::Session{.UserID = user.ID, .SessionID = "s", .User = user};
}

}  // namespace norvane::testing
