#include "app/shutdown.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>

#include "support/log_capture.hpp"
#include "support/wait.hpp"

namespace norvane::app {
namespace {
using std::chrono::milliseconds;

// A component whose Close() records the order and can be held until the test releases it.
class FakeComponent {
 public:
  FakeComponent(std::string name, std::vector<std::string>& closed, std::mutex& mutex)
      : name_(std::move(name)), closed_(closed), mutex_(mutex) {}

  void Close() {
    {
      std::unique_lock lock(gate_mutex_);
      gate_cv_.wait(lock, [&] { return open_; });
    }
    std::lock_guard lock(mutex_);
    closed_.push_back(name_);
  }
  void Hold() {
    std::lock_guard lock(gate_mutex_);
    open_ = false;
  }
  void Release() {
    std::lock_guard lock(gate_mutex_);
    open_ = true;
    gate_cv_.notify_all();
  }

 private:
  std::string name_;
  std::vector<std::string>& closed_;
  std::mutex& mutex_;
  std::mutex gate_mutex_;
  std::condition_variable gate_cv_;
  bool open_ = true;
};

class ShutdownWalk : public ::testing::Test {
 protected:
  void SetUp() override {
    logger_->SetConsole(capture_);
    for (const char* name :
         {"httpapi", "monitoring", "segmentsConsumer", "segments processor", "db"}) {
      components_.push_back(std::make_shared<FakeComponent>(name, closed_, mutex_));
      list_.push_back({name, BreakerOf(components_.back())});
    }
  }
  void TearDown() override {
    // The worker may still be closing after an abort; let it finish before the fakes go away.
    for (auto& c : components_) c->Release();
    EXPECT_TRUE(testing::WaitFor([&] { return Closed().size() == components_.size(); }));
  }
  std::vector<std::string> Closed() {
    std::lock_guard lock(mutex_);
    return closed_;
  }

  std::shared_ptr<testing::LogCapture> capture_ = std::make_shared<testing::LogCapture>();
  log::LoggerPtr logger_ = std::make_shared<log::Logger>();
  std::mutex mutex_;
  std::vector<std::string> closed_;
  std::vector<std::shared_ptr<FakeComponent>> components_;
  std::vector<BreakerDescr> list_;
};

TEST_F(ShutdownWalk, ClosesEveryEntryInOrderAndLogsEach) {
  EXPECT_EQ(Shutdown(list_, std::chrono::seconds(20), logger_), ShutdownOutcome::kStopped);
  EXPECT_EQ(Closed(), (std::vector<std::string>{"httpapi", "monitoring", "segmentsConsumer",
                                                "segments processor", "db"}));
  EXPECT_EQ(capture_->Plain(),
            (std::vector<std::string>{"WARN Stopping application delay=20s", "WARN stopped httpapi",
                                      "WARN stopped monitoring", "WARN stopped segmentsConsumer",
                                      "WARN stopped segments processor", "WARN stopped db",
                                      "WARN Application stopped"}));
}

TEST_F(ShutdownWalk, DelayExceededAbortsWhileClosingGoesOn) {
  components_[0]->Hold();
  EXPECT_EQ(Shutdown(list_, milliseconds(50), logger_), ShutdownOutcome::kAborted);
  EXPECT_EQ(capture_->Plain(),
            (std::vector<std::string>{"WARN Stopping application delay=50ms",
                                      "WARN Application aborted by context deadline exceeded "
                                      "error=\"context deadline exceeded\""}));
  EXPECT_TRUE(Closed().empty()) << "nothing after the held entry was closed";
  components_[0]->Release();
  EXPECT_TRUE(testing::WaitFor([&] { return Closed().size() == 5; }));
  EXPECT_EQ(Closed().front(), "httpapi");
}

TEST_F(ShutdownWalk, ZeroDelayWaitsForEveryClose) {
  components_[4]->Hold();
  std::atomic<bool> returned = false;
  std::thread caller([&] {
    EXPECT_EQ(Shutdown(list_, Duration(0), logger_), ShutdownOutcome::kStopped);
    returned = true;
  });
  EXPECT_TRUE(testing::WaitFor([&] { return Closed().size() == 4; }));
  // Well past any delay a zero could be mistaken for, the shutdown still waits.
  EXPECT_FALSE(testing::WaitFor([&] { return returned.load(); }, milliseconds(300)));
  components_[4]->Release();
  caller.join();
  EXPECT_TRUE(returned);
  EXPECT_EQ(capture_->Plain().back(), "WARN Application stopped");
  EXPECT_EQ(capture_->Plain().front(), "WARN Stopping application delay=0s");
}

TEST(BreakerOf, ThrowingCloseIsLoggedAndTheWalkGoesOn) {
  struct Throwing {
    void Close() { throw std::runtime_error("disk gone"); }
  };
  struct Counting {
    std::atomic<int> closes = 0;
    void Close() { ++closes; }
  };
  auto capture = std::make_shared<testing::LogCapture>();
  auto logger = std::make_shared<log::Logger>();
  logger->SetConsole(capture);
  auto counting = std::make_shared<Counting>();
  std::vector<BreakerDescr> list{{"first", BreakerOf(std::make_shared<Throwing>())},
                                 {"second", BreakerOf(counting)}};
  EXPECT_EQ(Shutdown(list, std::chrono::seconds(20), logger), ShutdownOutcome::kStopped);
  EXPECT_EQ(counting->closes, 1);
  auto lines = capture->Plain();
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_EQ(lines[1], "ERRO Couldn't stop first error=\"disk gone\"");
  EXPECT_EQ(lines[2], "WARN stopped second");
}

}  // namespace
}  // namespace norvane::app
