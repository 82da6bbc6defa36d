#include <gtest/gtest.h>

#include <barrier>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "devices/icmp/pinger.hpp"

namespace norvane::devices::icmp {
namespace {

// A site's hosts all checked at the same moment, each from its own monitoring task, as a cycle
// does it. Loopback loses nothing, so any loss read here is a false alarm an operator would have
// to reset by hand.
TEST(RawPinger, ManyHostsCheckedAtOnceLoseNothing) {
  constexpr int kHosts = 1000;
  constexpr int kRounds = 3;
  std::barrier cycle(kHosts);
  std::mutex mutex;
  std::vector<std::string> faults;
  std::vector<std::thread> tasks;
  for (int i = 0; i < kHosts; ++i) {
    tasks.emplace_back([&, i] {
      const std::string addr =
          "127.3." + std::to_string(i / 200) + "." + std::to_string(i % 200 + 1);
      for (int round = 0; round < kRounds; ++round) {
        cycle.arrive_and_wait();
        auto pinger = NewRawPinger(addr);
        auto stats =
            pinger ? (*pinger)->Run(4, std::chrono::milliseconds(300), std::chrono::seconds(1))
                   : Result<PingStats>(Fail(pinger.error()));
        std::string fault;
        if (!stats) {
          fault = stats.error().Message();
        } else if (stats->Sent == 0 || stats->Received != stats->Sent) {
          fault =
              std::to_string(stats->Received) + " of " + std::to_string(stats->Sent) + " answered";
        }
        if (!fault.empty()) {
          std::lock_guard lock(mutex);
          faults.push_back(addr + " round " + std::to_string(round) + ": " + fault);
        }
      }
    });
  }
  for (auto& t : tasks) t.join();
  EXPECT_TRUE(faults.empty()) << faults.size() << " false losses, first: " << faults.front();
}

// The same for thousands of hosts started together from one task, as the shared polling tasks
// start them, with no task waiting for any of them.
TEST(RawPinger, ThousandsOfHostsStartedTogetherLoseNothing) {
  constexpr int kHosts = 5000;
  constexpr int kRounds = 2;
  std::mutex mutex;
  std::condition_variable done;
  int answered = 0;
  std::vector<std::string> faults;
  for (int round = 0; round < kRounds; ++round) {
    for (int i = 0; i < kHosts; ++i) {
      const std::string addr =
          "127.4." + std::to_string(i / 250) + "." + std::to_string(i % 250 + 1);
      auto pinger = NewRawPinger(addr);
      ASSERT_TRUE(pinger) << pinger.error().Message();
      (*pinger)->Start(4, std::chrono::milliseconds(300), std::chrono::seconds(1),
                       [&, addr, round](Result<PingStats> stats) {
                         std::lock_guard lock(mutex);
                         if (!stats) {
                           faults.push_back(addr + ": " + stats.error().Message());
                         } else if (stats->Sent != 4 || stats->Received != 4) {
                           faults.push_back(addr + " round " + std::to_string(round) + ": " +
                                            std::to_string(stats->Received) + " of " +
                                            std::to_string(stats->Sent) + " answered");
                         }
                         ++answered;
                         done.notify_all();
                       });
    }
    std::unique_lock lock(mutex);
    ASSERT_TRUE(done.wait_for(lock, std::chrono::minutes(1),
                              [&] { return answered == kHosts * (round + 1); }));
  }
  std::lock_guard lock(mutex);
  EXPECT_TRUE(faults.empty()) << faults.size() << " false losses, first: " << faults.front();
}

}  // namespace
}  // namespace norvane::devices::icmp
