#include "util/bounded_queue.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

namespace norvane {
namespace {

using namespace std::chrono_literals;

// Many senders wait for room in a small queue at once, as hundreds of polls do after a restart,
// each way of sending mixed in. Room freed by the reader is handed from one waiting sender to
// the next; a hand-over that got lost would leave a sender waiting while there is room, and with
// these long bounds it would show as a timeout or a test that never ends.
TEST(BoundedQueue, EveryWaitingSenderGetsTheRoomThatAppears) {
  constexpr int kSenders = 48;
  constexpr int kItems = 40;
  BoundedQueue<int> queue(8);
  std::atomic<int> refused{0};
  std::vector<std::thread> senders;
  for (int s = 0; s < kSenders; ++s) {
    senders.emplace_back([&, s] {
      for (int round = 0; round < kItems / 8; ++round) {
        switch (s % 3) {
          case 0: {
            std::vector<int> batch(8, s);
            const size_t sent = queue.SendAll(batch, std::chrono::steady_clock::now() + 60s);
            refused += static_cast<int>(8 - sent);
            break;
          }
          case 1:
            for (int i = 0; i < 8; ++i) refused += queue.Send(s, 60s) == QueueStatus::kOk ? 0 : 1;
            break;
          default:
            for (int i = 0; i < 8; ++i)
              refused += queue.SendBlocking(s) == QueueStatus::kOk ? 0 : 1;
        }
      }
    });
  }

  std::vector<int> per_sender(kSenders, 0);
  int received = 0;
  std::vector<int> batch;
  while (received < kSenders * kItems) {
    // Small takes keep the queue full, so that senders wait most of the time.
    if (auto one = queue.TryReceive()) {
      ++per_sender[static_cast<size_t>(*one)];
      ++received;
      continue;
    }
    ASSERT_EQ(queue.ReceiveAllFor(batch, 60s), QueueStatus::kOk) << received << " received";
    for (int item : batch) ++per_sender[static_cast<size_t>(item)];
    received += static_cast<int>(batch.size());
  }
  for (auto& sender : senders) sender.join();

  EXPECT_EQ(refused, 0);
  EXPECT_EQ(per_sender, std::vector<int>(kSenders, kItems));
  EXPECT_EQ(queue.Size(), 0u);
}

// Room freed in one take reaches every sender waiting for it, not only the first one woken: the
// others would only get in when their own bound ran out.
TEST(BoundedQueue, OneTakeFillsUpFromAllWaitingSenders) {
  BoundedQueue<int> queue(8);
  std::vector<int> full(8, -1);
  ASSERT_EQ(queue.SendAll(full, std::chrono::steady_clock::now()), 8u);
  std::vector<std::thread> senders;
  std::atomic<int> waiting{0};
  for (int s = 0; s < 8; ++s) {
    senders.emplace_back([&, s] {
      ++waiting;
      EXPECT_EQ(queue.Send(s, 120s), QueueStatus::kOk);
    });
  }
  while (waiting < 8) std::this_thread::yield();

  std::vector<int> batch;
  ASSERT_TRUE(queue.ReceiveAll(batch));
  const auto taken = std::chrono::steady_clock::now();
  for (auto& sender : senders) sender.join();
  EXPECT_LT(std::chrono::steady_clock::now() - taken, 30s) << "senders waited out their bound";
  EXPECT_EQ(queue.Size(), 8u);
}

}  // namespace
}  // namespace norvane
