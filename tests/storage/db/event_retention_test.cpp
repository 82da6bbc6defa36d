#include "storage/db/event_retention.hpp"

#include <gtest/gtest.h>

#include "storage/storage_test_base.hpp"
#include "support/wait.hpp"

namespace norvane::storage::db {
namespace {

using namespace std::chrono_literals;

constexpr int64_t kBase = 1893456000;  // 2030-01-01T00:00:00Z

TimePoint At(int64_t minute) {
  return TimePoint(std::chrono::seconds(kBase + 60 * minute));
}

class EventRetentionTest : public testing::StorageTest {
 protected:
  void SetUp() override {
    database_->Query("DELETE FROM events");
    for (int minute = 0; minute < 7; ++minute) {
      types::DeviceStateEvent e;
      e.Timestamp = At(minute);
      e.DeviceID = 1;
      e.State = "alarm";
      e.Message = "m" + std::to_string(minute);
      ASSERT_TRUE(db_->EventsStorage().AddDeviceStateEvent(e));
    }
  }

  std::unique_ptr<EventRetention> Make(options::EventsOptions o) {
    // The database outlives the task; the pointer does not own it.
    std::shared_ptr<Runner> pool(std::shared_ptr<void>(), &db_->Pool());
    return std::make_unique<EventRetention>(pool, o, 5s, log::Discard());
  }

  std::vector<std::string> Left() {
    auto rows = db_->Pool().Query("SELECT msg FROM events ORDER BY stamp", {}, 5s);
    std::vector<std::string> out;
    for (int i = 0; rows && i < rows->Size(); ++i) out.push_back(rows->Text(i, 0).value_or(""));
    return out;
  }
};

TEST_F(EventRetentionTest, DeletesOlderEventsInBatchesAndKeepsTheRest) {
  // Kept 6 minutes at minute 10: minutes 0 to 3 go, in two batches of three.
  auto retention = Make({.Retention = 6min, .RetentionBatch = 3});
  auto deleted = retention->RunOnce(At(10));
  ASSERT_TRUE(deleted) << deleted.error().Message();
  EXPECT_EQ(*deleted, 4);
  EXPECT_EQ(Left(), (std::vector<std::string>{"m4", "m5", "m6"}));
  EXPECT_EQ(*retention->RunOnce(At(10)), 0);
}

TEST_F(EventRetentionTest, ForeverDeletesNothing) {
  auto retention = Make({});
  EXPECT_EQ(*retention->RunOnce(At(1'000'000)), 0);
  retention->Start();
  retention->Close();
  EXPECT_EQ(Left().size(), 7U);
}

TEST_F(EventRetentionTest, TaskCleansAtStartAndClosesWithoutWaitingForItsInterval) {
  // The task reads the real clock: two events are made two hours old.
  database_->Query(
      "UPDATE events SET stamp = now() - interval '2 hours' WHERE msg IN ('m0', 'm1')");
  auto retention = Make({.Retention = 1h, .RetentionInterval = 1h, .RetentionBatch = 1});
  retention->Start();
  EXPECT_TRUE(testing::WaitFor([&] { return Left().size() == 5; }));
  const auto before = std::chrono::steady_clock::now();
  retention->Close();
  EXPECT_LT(std::chrono::steady_clock::now() - before, 10s);
}

}  // namespace
}  // namespace norvane::storage::db
