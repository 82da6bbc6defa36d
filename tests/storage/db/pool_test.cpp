#include "storage/db/pool.hpp"

#include <gtest/gtest.h>

#include <thread>

#include "metrics/metrics.hpp"
#include "storage/db/db.hpp"
#include "support/database.hpp"
#include "support/metrics_text.hpp"
#include "support/wait.hpp"

namespace norvane::storage::db {
namespace {

using testing::TestDatabase;

class PoolTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { database_ = std::make_unique<TestDatabase>(); }
  static void TearDownTestSuite() { database_.reset(); }

  std::shared_ptr<Pool> Open(int max_connections = 4) {
    auto pool = Pool::Open(database_->DSN(), max_connections, std::chrono::seconds(5), nullptr);
    EXPECT_TRUE(pool) << pool.error().Message();
    return pool ? *pool : nullptr;
  }

  static int Backends() {
    return std::stoi(*database_->Scalar(
        "SELECT count(*) FROM pg_stat_activity WHERE datname = $1 AND pid <> pg_backend_pid()",
        {database_->Name()}));
  }

  static inline std::unique_ptr<TestDatabase> database_;
};

TEST_F(PoolTest, ParametersTravelAsValuesNeverAsSql) {
  auto pool = Open();
  const std::string hostile = "x'); DROP TABLE devices; --";
  auto rows = pool->Query("SELECT $1::text, $2::int8, $3::bool, $4::text IS NULL, $5::int8[]",
                          {hostile, int64_t{-7}, true, std::nullopt, std::vector<int64_t>{3, 1}},
                          std::chrono::seconds(5));
  ASSERT_TRUE(rows) << rows.error().Message();
  EXPECT_EQ(rows->Text(0, 0), hostile);
  EXPECT_EQ(rows->Int(0, 1), -7);
  EXPECT_EQ(rows->Bool(0, 2), true);
  EXPECT_EQ(rows->Bool(0, 3), true);
  auto array = rows->IntArray(0, 4);
  ASSERT_TRUE(array);
  EXPECT_EQ(*array, (std::vector<std::optional<int64_t>>{3, 1}));
  auto texts = pool->Query("SELECT array_length($1::text[], 1), ($1::text[])[2]",
                           {std::vector<std::string>{"a,\"b", "c\\d}"}}, std::chrono::seconds(5));
  ASSERT_TRUE(texts) << texts.error().Message();
  EXPECT_EQ(texts->Int(0, 0), 2);
  EXPECT_EQ(texts->Text(0, 1), "c\\d}");
  EXPECT_EQ(database_->Scalar("SELECT to_regclass('public.devices') IS NOT NULL"), "t");
}

TEST_F(PoolTest, TimesRoundTripAndYearOneReadsAsZero) {
  auto pool = Open();
  TimePoint t = Clock::now();
  auto rows = pool->Query("SELECT $1::timestamptz, make_timestamptz(1, 1, 1, 0, 0, 0)", {t},
                          std::chrono::seconds(5));
  ASSERT_TRUE(rows) << rows.error().Message();
  auto back = rows->Time(0, 0);
  ASSERT_TRUE(back);
  EXPECT_LT(std::chrono::abs(*back - t), std::chrono::microseconds(1));
  EXPECT_EQ(rows->Time(0, 1), TimePoint{});
}

TEST_F(PoolTest, SlowStatementIsCancelledAtItsDeadlineAndThePoolStaysUsable) {
  auto pool = Open(1);
  auto started = std::chrono::steady_clock::now();
  auto slow = pool->Query("SELECT pg_sleep(30)", {}, std::chrono::milliseconds(300));
  auto took = std::chrono::steady_clock::now() - started;
  ASSERT_FALSE(slow);
  EXPECT_TRUE(slow.error().Is(kErrDeadlineExceeded)) << slow.error().Message();
  EXPECT_LT(took, std::chrono::seconds(5));
  // Cancelled on the server, not merely abandoned.
  EXPECT_TRUE(testing::WaitFor([&] {
    return database_->Scalar(
               "SELECT count(*) FROM pg_stat_activity WHERE query = 'SELECT "
               "pg_sleep(30)' AND state = 'active'") == "0";
  }));
  auto next = pool->Query("SELECT 1", {}, std::chrono::seconds(5));
  ASSERT_TRUE(next) << next.error().Message();
  EXPECT_EQ(next->Int(0, 0), 1);
}

TEST_F(PoolTest, WaitingForAFreeConnectionIsBoundByTheDeadline) {
  auto pool = Open(1);
  std::thread holder([&] { pool->Query("SELECT pg_sleep(1)", {}, std::chrono::seconds(5)); });
  ASSERT_TRUE(testing::WaitFor([&] {
    return database_->Scalar(
               "SELECT count(*) FROM pg_stat_activity WHERE query = 'SELECT "
               "pg_sleep(1)' AND state = 'active'") == "1";
  }));
  auto waiting = pool->Query("SELECT 1", {}, std::chrono::milliseconds(100));
  ASSERT_FALSE(waiting);
  EXPECT_TRUE(waiting.error().Is(kErrDeadlineExceeded));
  holder.join();
  EXPECT_LE(pool->OpenConnections(), 1);
  EXPECT_TRUE(pool->Query("SELECT 1", {}, std::chrono::seconds(5)));
}

TEST_F(PoolTest, RecoversAfterItsBackendsWereTerminated) {
  auto pool = Open(3);
  std::vector<std::thread> users;
  for (int i = 0; i < 3; ++i) {
    users.emplace_back([&] { pool->Query("SELECT pg_sleep(0.2)", {}, std::chrono::seconds(5)); });
  }
  for (auto& t : users) t.join();
  ASSERT_GE(Backends(), 1);
  database_->Query(
      "SELECT pg_terminate_backend(pid) FROM pg_stat_activity WHERE datname = $1 AND pid <> "
      "pg_backend_pid()",
      {database_->Name()});
  ASSERT_TRUE(testing::WaitFor([] { return Backends() == 0; }));
  for (int i = 0; i < 5; ++i) {
    auto rows = pool->Query("SELECT $1::int8", {int64_t{i}}, std::chrono::seconds(5));
    ASSERT_TRUE(rows) << i << ": " << rows.error().Message();
    EXPECT_EQ(rows->Int(0, 0), i);
  }
}

TEST_F(PoolTest, ServerErrorsCarryStateAndConstraint) {
  auto pool = Open();
  ServerError details;
  auto rows = pool->Query(
      "INSERT INTO users (id, username, surname, name, patronymic, pswd_hash) "
      "VALUES ('u1', 'admin', '', '', '', '')",
      {}, std::chrono::seconds(5), &details);
  ASSERT_FALSE(rows);
  EXPECT_EQ(details.SqlState, "23505");
  EXPECT_EQ(details.Constraint, "users_username_key");
  EXPECT_NE(rows.error().Message().find("duplicate key"), std::string::npos);
}

TEST_F(PoolTest, TransactionsCommitOrRollBack) {
  auto pool = Open();
  {
    auto tx = pool->Begin("BEGIN", std::chrono::seconds(5));
    ASSERT_TRUE(tx);
    ASSERT_TRUE(
        tx->Query("INSERT INTO segments (segment_name, descr, last_state) VALUES ('a', "
                  "'', 'unknown')",
                  {}, std::chrono::seconds(5)));
    ASSERT_TRUE(tx->Rollback(std::chrono::seconds(5)));
  }
  {
    auto tx = pool->Begin("BEGIN", std::chrono::seconds(5));
    ASSERT_TRUE(tx);
    ASSERT_TRUE(
        tx->Query("INSERT INTO segments (segment_name, descr, last_state) VALUES ('b', "
                  "'', 'unknown')",
                  {}, std::chrono::seconds(5)));
    EXPECT_FALSE(tx->Query("SELECT 1/0", {}, std::chrono::seconds(5)));
    EXPECT_FALSE(tx->Commit(std::chrono::seconds(5)));  // the server rolled it back
  }
  {
    auto tx = pool->Begin("BEGIN", std::chrono::seconds(5));
    ASSERT_TRUE(tx);
    ASSERT_TRUE(
        tx->Query("INSERT INTO segments (segment_name, descr, last_state) VALUES ('c', "
                  "'', 'unknown')",
                  {}, std::chrono::seconds(5)));
    ASSERT_TRUE(tx->Commit(std::chrono::seconds(5)));
  }
  {
    auto tx = pool->Begin("BEGIN", std::chrono::seconds(5));
    ASSERT_TRUE(tx);
    ASSERT_TRUE(
        tx->Query("INSERT INTO segments (segment_name, descr, last_state) VALUES ('d', "
                  "'', 'unknown')",
                  {}, std::chrono::seconds(5)));
  }  // dropped unfinished
  EXPECT_EQ(database_->Scalar("SELECT string_agg(segment_name, ',') FROM segments"), "c");
  database_->Query("DELETE FROM segments");
}

TEST_F(PoolTest, MetricsFollowConnectionsInUseOpenAndWaits) {
  auto value = [](std::string_view name) {
    return testing::SampleValue(metrics::Expose(), name).value_or(-1);
  };
  const double in_use = value("norvane_db_connections_in_use");
  const double open = value("norvane_db_connections_open");
  const double timeouts = value("norvane_db_connection_wait_timeouts_total");
  const double waits = value("norvane_db_connection_wait_seconds_count");
  {
    auto pool = Open(1);
    ASSERT_TRUE(pool->Query("SELECT 1", {}, std::chrono::seconds(5)));
    {
      auto rolled_back = pool->Begin("BEGIN", std::chrono::seconds(5));
      ASSERT_TRUE(rolled_back);
      EXPECT_TRUE(rolled_back->Rollback(std::chrono::seconds(5)));
    }
    {
      auto held = pool->Begin("BEGIN", std::chrono::seconds(5));
      ASSERT_TRUE(held);
      EXPECT_EQ(value("norvane_db_connections_in_use"), in_use + 1);
      // The only connection is taken: the statement's deadline passes while it waits.
      EXPECT_FALSE(pool->Query("SELECT 1", {}, std::chrono::milliseconds(100)));
      EXPECT_EQ(value("norvane_db_connection_wait_timeouts_total"), timeouts + 1);
    }  // dropped unfinished
    // A broken connection is dropped, not handed back.
    {
      auto tx = pool->Begin("BEGIN", std::chrono::seconds(5));
      ASSERT_TRUE(tx);
      EXPECT_FALSE(
          tx->Query("SELECT pg_terminate_backend(pg_backend_pid())", {}, std::chrono::seconds(5)));
    }
    EXPECT_EQ(value("norvane_db_connections_in_use"), in_use);
    EXPECT_EQ(value("norvane_db_connections_open"), open + pool->OpenConnections());
    // Opening, the query and three transactions.
    EXPECT_EQ(value("norvane_db_connection_wait_seconds_count"), waits + 5);
  }
  EXPECT_EQ(value("norvane_db_connections_open"), open);
}

TEST_F(PoolTest, ClosedPoolFailsEveryOperation) {
  auto pool = Open();
  pool->Close();
  auto rows = pool->Query("SELECT 1", {}, std::chrono::seconds(1));
  ASSERT_FALSE(rows);
  EXPECT_TRUE(rows.error().Is(kErrPoolClosed));
}

TEST_F(PoolTest, OpeningFailsOnBadStringsAndUnreachableServers) {
  EXPECT_FALSE(Pool::Open("host=127.0.0.1 port", 2, std::chrono::seconds(2), nullptr));
  auto unreachable =
      Pool::Open("host=127.0.0.1 port=1 dbname=x user=x", 2, std::chrono::seconds(2), nullptr);
  EXPECT_FALSE(unreachable);
}

// The connection string may carry the password; its parse errors must not repeat any of it.
struct MalformedCase {
  std::string_view name;
  std::string_view dsn;
  std::string_view reason;
};

class MalformedConnectionString : public ::testing::TestWithParam<MalformedCase> {};

TEST_P(MalformedConnectionString, IsReportedWithoutItsContent) {
  const auto& c = GetParam();
  auto st = ParseConnectionString(std::string(c.dsn));
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "cannot parse the connection string: " + std::string(c.reason));
  auto opened = Pool::Open(std::string(c.dsn), 1, std::chrono::seconds(1), nullptr);
  ASSERT_FALSE(opened);
  EXPECT_EQ(opened.error().Message().find("S3c"), std::string::npos) << opened.error().Message();
}

INSTANTIATE_TEST_SUITE_P(
    Texts, MalformedConnectionString,
    ::testing::Values(
        MalformedCase{"uri_bad_percent", "postgresql://app:S3cr%ZZet@127.0.0.1/db",
                      "invalid percent-encoded token"},
        MalformedCase{"uri_percent_zero", "postgresql://app:S3cr%00et@127.0.0.1/db",
                      "forbidden value %00 in a percent-encoded value"},
        MalformedCase{"uri_query_without_equals", "postgresql://127.0.0.1/db?S3cret",
                      "missing \"=\" in a URI query parameter"},
        MalformedCase{"uri_query_extra_equals", "postgresql://127.0.0.1/db?S3c=r=et",
                      "extra \"=\" in a URI query parameter"},
        MalformedCase{"uri_query_unknown", "postgresql://127.0.0.1/db?S3cret=1",
                      "invalid URI query parameter"},
        MalformedCase{"uri_ipv6_unterminated", "postgresql://app:S3cret@[::1/db",
                      "IPv6 host address without \"]\""},
        MalformedCase{"uri_ipv6_empty", "postgresql://app:S3cret@[]/db", "empty IPv6 host address"},
        MalformedCase{"uri_unexpected_character", "postgresql://app:S3cret@[::1]x/db",
                      "unexpected character in the URI"},
        MalformedCase{"keyword_unterminated_quote", "host=127.0.0.1 password='S3cret",
                      "unterminated quoted string"},
        MalformedCase{"keyword_without_equals", "host=127.0.0.1 S3cret",
                      "a keyword without \"=\" and value"},
        MalformedCase{"keyword_unknown", "host=127.0.0.1 S3cret=x", "unknown connection option"}),
    [](const auto& i) { return std::string(i.param.name); });

TEST_F(PoolTest, HealthProbeAndEncryptionKey) {
  auto options = database_->Options();
  auto db = DB::New(options, nullptr, "", "");
  ASSERT_TRUE(db) << db.error().Message();
  EXPECT_TRUE((*db)->Check());
  (*db)->Close();
  EXPECT_FALSE((*db)->Check());

  for (std::string key : {std::string(), std::string(63, 'a'), std::string(64, 'g')}) {
    options.EncryptionKey = key;
    auto refused = DB::New(options, nullptr, "", "");
    ASSERT_FALSE(refused) << key;
    EXPECT_NE(refused.error().Message().find("encryption_key"), std::string::npos);
  }
}

}  // namespace
}  // namespace norvane::storage::db
