#pragma once

#include <gtest/gtest.h>

#include <memory>

#include "storage/db/db.hpp"
#include "support/database.hpp"

namespace norvane::testing {

/// A suite with a freshly migrated database of its own and the storage root opened on it.
class StorageTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    database_ = std::make_unique<TestDatabase>();
    auto db = storage::db::DB::New(database_->Options(), log::Discard(), "test", "test");
    ASSERT_TRUE(db) << db.error().Message();
    db_ = std::move(*db);
  }
  static void TearDownTestSuite() {
    if (db_) db_->Close();
    db_.reset();
    database_.reset();
  }

  static inline std::unique_ptr<TestDatabase> database_;
  static inline std::unique_ptr<storage::db::DB> db_;
};

}  // namespace norvane::testing
