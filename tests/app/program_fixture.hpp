#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "app/child_process.hpp"
#include "log/logger.hpp"
#include "storage/db/db.hpp"
#include "support/database.hpp"
#include "support/q5sim.hpp"

namespace norvane::testing {

/// The real program on a database of its own and a simulator playing `scheme`: devices are
/// stored through `db_`, then StartProgram runs the binary in a scratch directory.
class ProgramFixture : public ::testing::Test {
 protected:
  ProgramFixture(std::string_view dir_name, std::string_view scheme = R"({"circles":{}})")
      : sim_(scheme),
        dir_(std::filesystem::temp_directory_path() /
             (std::string(dir_name) + "-" + std::to_string(::getpid()))) {}

  void SetUp() override {
    ASSERT_TRUE(sim_.Running());
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_ / "frontend");
    auto db = storage::db::DB::New(database_.Options(), log::Discard(), "test", "test");
    ASSERT_TRUE(db.has_value()) << db.error().Message();
    db_ = std::move(*db);
  }
  void TearDown() override {
    server_.reset();
    if (db_) db_->Close();
    std::filesystem::remove_all(dir_);
  }

  /// Writes the program's configuration and starts it, listening on a free loopback port.
  void StartProgram(std::string_view monitoring_timeout) {
    std::ofstream(dir_ / "norvane.yaml")
        << "processor:\n  auth:\n    token_secret: test-secret\n"
        << "plans:\n  working_directory: ./plans\n  create_directory: true\n"
        << "api:\n  http:\n    addr: \"127.0.0.1:0\"\n"
        << "monitoring:\n  timeout: " << monitoring_timeout << "\n"
        << "postgres:\n  dsn: \"" << database_.DSN() << "\"\n"
        << "  encryption_key: \"" << kTestEncryptionKey << "\"\n"
        << "  admin_password_hash: \"" << kTestAdminPasswordHash << "\"\n";
    server_ = std::make_unique<ChildProcess>(NORVANE_BINARY, std::vector<std::string>{}, dir_);
  }

  Q5Sim sim_;
  TestDatabase database_;
  std::unique_ptr<storage::db::DB> db_;
  std::filesystem::path dir_;
  std::unique_ptr<ChildProcess> server_;
};

}  // namespace norvane::testing
