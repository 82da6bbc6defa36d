#include "storage/db/migrator.hpp"

#include <gtest/gtest.h>

#include "storage/db/db.hpp"
#include "support/database.hpp"

namespace norvane::storage::db {
namespace {

using testing::TestDatabase;

/// Collects what the migration step logs.
class RecordingSink : public log::Sink {
 public:
  void Write(log::Level, const std::string& line) override {
    std::lock_guard lock(mutex_);
    lines_.push_back(line);
  }
  bool Contains(std::string_view text) const {
    std::lock_guard lock(mutex_);
    for (const auto& l : lines_) {
      if (l.find(text) != std::string::npos) return true;
    }
    return false;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> lines_;
};

struct Logged {
  log::LoggerPtr logger = std::make_shared<log::Logger>();
  std::shared_ptr<RecordingSink> sink = std::make_shared<RecordingSink>();
  Logged() {
    logger->SetConsole(sink);
    logger->SetLevel(log::Level::kDebug);
  }
};

std::vector<std::string> VersionRows(const TestDatabase& db) {
  std::vector<std::string> out;
  for (const auto& row : db.Query("SELECT version_id || ':' || is_applied FROM "
                                  "public.goose_migrations ORDER BY id")) {
    out.push_back(*row[0]);
  }
  return out;
}

// The bookkeeping rows of every carried migration up to `last`, after the initial 0.
std::vector<std::string> AppliedThrough(int64_t last) {
  std::vector<std::string> out{"0:true"};
  const auto migrations = ParseMigrations(EmbeddedMigrations());
  for (const auto& m : *migrations) {
    if (m.Version <= last) out.push_back(std::to_string(m.Version) + ":true");
  }
  return out;
}

constexpr int64_t kNewest = 22;

TEST(Migrations, CarryTheirFilesInVersionOrder) {
  auto migrations = ParseMigrations(EmbeddedMigrations());
  ASSERT_TRUE(migrations) << migrations.error().Message();
  ASSERT_EQ(migrations->size(), static_cast<size_t>(kNewest));
  for (size_t i = 0; i < migrations->size(); ++i) {
    EXPECT_EQ((*migrations)[i].Version, static_cast<int64_t>(i + 1));
    EXPECT_FALSE((*migrations)[i].Statements.empty()) << (*migrations)[i].Name;
  }
  EXPECT_EQ(migrations->front().Name, "001_init.sql");
  EXPECT_EQ(migrations->back().Name, "022_event_journal_combined_index.sql");
}

TEST(Migrations, SplitStatementsAtLineEndSemicolonsAndSkipComments) {
  std::vector<EmbeddedFile> files{
      {"migrations/002_b.sql", "-- +goose Up\nSELECT 'a;b';\n-- note;\nSELECT\n  2;\n"},
      {"migrations/001_a.sql", "-- +goose Up\nSELECT 1;\n"}};
  auto parsed = ParseMigrations(files);
  ASSERT_TRUE(parsed) << parsed.error().Message();
  ASSERT_EQ(parsed->size(), 2u);
  EXPECT_EQ((*parsed)[0].Name, "001_a.sql");
  EXPECT_EQ((*parsed)[1].Statements,
            (std::vector<std::string>{"SELECT 'a;b';\n", "SELECT\n  2;\n"}));

  for (const auto& bad : std::vector<EmbeddedFile>{{"migrations/x_a.sql", "SELECT 1;\n"},
                                                   {"migrations/003_a.sql", "SELECT 1\n"}}) {
    EXPECT_FALSE(ParseMigrations({bad})) << bad.Name;
  }
}

TEST(Migrations, EmptyDatabaseToLatestRecordsEveryVersion) {
  TestDatabase db(TestDatabase::Schema::kEmpty);
  Logged logged;
  auto opened = DB::New(db.Options(), logged.logger, "", "");
  ASSERT_TRUE(opened) << opened.error().Message();
  (*opened)->Close();
  EXPECT_EQ(VersionRows(db), AppliedThrough(kNewest));
  EXPECT_EQ(db.Scalar("SELECT count(*) FROM pg_indexes WHERE tablename = 'events' AND indexname "
                      "LIKE 'events\\_%\\_idx'"),
            "7");
  EXPECT_EQ(db.Scalar("SELECT pswd_hash || '/' || \"group\" FROM users WHERE username = 'admin'"),
            std::string(testing::kTestAdminPasswordHash) + "/admin");
  EXPECT_TRUE(logged.sink->Contains("Initializing database schema"));
  EXPECT_TRUE(logged.sink->Contains("storage migrated to " + std::to_string(kNewest)));
  EXPECT_TRUE(logged.sink->Contains("Database schema initialized successfully"));
}

TEST(Migrations, TargetVersionStopsThereAndAlreadyMigratedAppliesNothing) {
  TestDatabase db(TestDatabase::Schema::kEmpty);
  auto options = db.Options();
  options.MigrateToLatest = false;
  options.MigrationVersion = 13;
  options.AdminPasswordHash.clear();  // not needed below version 14
  Logged logged;
  ASSERT_TRUE(Migrate(options, *logged.logger));
  EXPECT_EQ(VersionRows(db), AppliedThrough(13));
  EXPECT_TRUE(logged.sink->Contains("storage migrated to 13"));
  EXPECT_EQ(db.Scalar("SELECT count(*) FROM users"), "0");

  options = db.Options();
  ASSERT_TRUE(Migrate(options, *logged.logger));
  EXPECT_EQ(VersionRows(db), AppliedThrough(kNewest));

  Logged again;
  ASSERT_TRUE(Migrate(options, *again.logger));
  EXPECT_EQ(VersionRows(db), AppliedThrough(kNewest));
  EXPECT_TRUE(again.sink->Contains("storage migrated to " + std::to_string(kNewest)));
  EXPECT_FALSE(again.sink->Contains("applied migration"));
}

TEST(Migrations, VersionZeroCreatesOnlyTheBookkeepingTable) {
  TestDatabase db(TestDatabase::Schema::kEmpty);
  auto options = db.Options();
  options.MigrateToLatest = false;
  options.MigrationVersion = 0;
  ASSERT_TRUE(Migrate(options, *log::Discard()));
  EXPECT_EQ(VersionRows(db), AppliedThrough(0));
  EXPECT_EQ(db.Scalar("SELECT to_regclass('public.devices') IS NULL"), "t");
}

TEST(Migrations, DisabledDoesNothingButStillLogsBothLines) {
  TestDatabase db(TestDatabase::Schema::kEmpty);
  auto options = db.Options();
  options.MigrationEnabled = false;
  Logged logged;
  auto opened = DB::New(options, logged.logger, "", "");
  ASSERT_TRUE(opened) << opened.error().Message();
  (*opened)->Close();
  EXPECT_EQ(db.Scalar("SELECT to_regclass('public.goose_migrations') IS NULL"), "t");
  EXPECT_TRUE(logged.sink->Contains("Initializing database schema"));
  EXPECT_TRUE(logged.sink->Contains("Database schema initialized successfully"));
}

TEST(Migrations, AdminMigrationNeedsAWellFormedHash) {
  TestDatabase db(TestDatabase::Schema::kEmpty);
  for (std::string hash :
       {std::string(), std::string(128, 'A'), std::string(127, 'a'), std::string(127, 'a') + "'"}) {
    auto options = db.Options();
    options.AdminPasswordHash = hash;
    auto migrated = Migrate(options, *log::Discard());
    ASSERT_FALSE(migrated) << hash;
    EXPECT_NE(migrated.error().Message().find("unable to migrate: "), std::string::npos);
    EXPECT_NE(migrated.error().Message().find("admin_password_hash"), std::string::npos);
    // Everything before the administrator stays recorded; nothing of 14 is applied.
    EXPECT_EQ(VersionRows(db), AppliedThrough(13));
  }
}

TEST(Migrations, ExistingAdminNameIsKept) {
  TestDatabase db(TestDatabase::Schema::kEmpty);
  auto options = db.Options();
  options.MigrateToLatest = false;
  options.MigrationVersion = 13;
  ASSERT_TRUE(Migrate(options, *log::Discard()));
  db.Query(
      "INSERT INTO users (id, username, surname, name, patronymic, pswd_hash) "
      "VALUES ('x', 'admin', 's', 'n', 'p', 'ff')");
  ASSERT_TRUE(Migrate(db.Options(), *log::Discard()));
  EXPECT_EQ(db.Scalar("SELECT id || '/' || pswd_hash FROM users"), "x/ff");
  EXPECT_EQ(VersionRows(db), AppliedThrough(kNewest));
}

TEST(Migrations, FailingMigrationLeavesNoneOfItsStatements) {
  TestDatabase db(TestDatabase::Schema::kEmpty);
  std::vector<Migration> migrations{
      {1, "001_ok.sql", {"CREATE TABLE a (x int);\n"}},
      {2, "002_bad.sql", {"CREATE TABLE b (x int);\n", "SELECT no_such_column FROM a;\n"}},
  };
  auto migrated = Migrate(db.Options(), *log::Discard(), migrations);
  ASSERT_FALSE(migrated);
  EXPECT_TRUE(migrated.error().Message().starts_with("unable to migrate: 002_bad.sql: "))
      << migrated.error().Message();
  EXPECT_EQ(VersionRows(db), AppliedThrough(1));
  EXPECT_EQ(db.Scalar("SELECT to_regclass('public.b') IS NULL"), "t");
}

TEST(Migrations, WholeRunIsBoundByOneDeadline) {
  TestDatabase db(TestDatabase::Schema::kEmpty);
  auto options = db.Options();
  options.ConnectionTimeout = std::chrono::milliseconds(1500);
  options.MigrationTimeout = std::chrono::milliseconds(1500);
  std::vector<Migration> migrations{
      {1, "001_slow.sql", {"SELECT pg_sleep(1);\n"}},
      {2, "002_slow.sql", {"SELECT pg_sleep(1);\n"}},
  };
  auto started = std::chrono::steady_clock::now();
  auto migrated = Migrate(options, *log::Discard(), migrations);
  ASSERT_FALSE(migrated);
  EXPECT_TRUE(migrated.error().Is(kErrDeadlineExceeded)) << migrated.error().Message();
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(10));
  EXPECT_EQ(VersionRows(db), AppliedThrough(1));
}

TEST(Migrations, UnreachableServerFailsToConnect) {
  auto options = TestDatabase(TestDatabase::Schema::kEmpty).Options();
  options.DSN = "host=127.0.0.1 port=1 dbname=x user=x connect_timeout=2";
  auto migrated = Migrate(options, *log::Discard());
  ASSERT_FALSE(migrated);
  EXPECT_TRUE(migrated.error().Message().starts_with("unable to connect for migrations: "));
  options.DSN = "host=127.0.0.1 port";
  migrated = Migrate(options, *log::Discard());
  ASSERT_FALSE(migrated);
  EXPECT_TRUE(migrated.error().Message().starts_with("unable to parse connection config: "));
}

}  // namespace
}  // namespace norvane::storage::db
