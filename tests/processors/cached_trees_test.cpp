// The monitoring processors and the rule pass read devices through the cache, as the server runs
// them. The storage behind the cache is the in-memory stand-in: a poll and a pass must overlap
// many times over, which needs a storage that answers in microseconds.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "processors/actions/actions_processor.hpp"
#include "processors/fakes.hpp"
#include "processors/monitoring/processor.hpp"
#include "storage/cache/cache.hpp"

namespace norvane::processors {
namespace {

using testing::FakeStorage;
using types::StateMap;
using types::StateMessage;

constexpr int64_t kController = 1;
constexpr int64_t kPort = 2;

class CachedTrees : public ::testing::Test {
 protected:
  void SetUp() override {
    port_ = storage_->AddDevice({.id = kPort, .parent = kController, .actionable = true});
    // The rule: any state of the port switches it.
    types::Command command;
    command.ID = "c1";
    command.Enabled = true;
    command.Name = "follow port";
    for (const char* state : {"normal", "missed"}) {
      command.Expressions.push_back(
          types::Expression{types::Statement{types::Condition{"device", kPort, state}}});
    }
    command.Actions = {{kPort, "relay_on"}};
    storage_->AddCommand(command);
    // Start-up fills the cache with every tree.
    ASSERT_TRUE(cache_->DeviceStorage().GetDevices());
  }

  // The controller reports its port present (normal) or absent (missed).
  void Report(bool present) {
    StateMap report{{kController, StateMessage{kController, "normal", "", "ok"}}};
    if (present) report[kPort] = StateMessage{kPort, "normal", "", "ok"};
    controller_->SetReport(report);
  }

  std::shared_ptr<FakeStorage> storage_ = std::make_shared<FakeStorage>();
  std::shared_ptr<testing::Behaviour> port_;
  std::shared_ptr<testing::Behaviour> controller_ = storage_->AddDevice(
      {.id = kController, .flow = std::string(types::control_flows::kManualSubdeviceControl)});
  std::shared_ptr<storage::Storage> cache_ =
      std::make_shared<storage::cache::Cache>(*storage_, nullptr);
  std::shared_ptr<monitoring::MonitoringProcessor> poller_ =
      monitoring::NewMonitoringProcessor(nullptr, nullptr, kController, cache_);
};

TEST_F(CachedTrees, APollChangesOnlyItsOwnTree) {
  auto held = cache_->DeviceStorage().GetDevice(kPort);  // as a rule pass holds it
  ASSERT_TRUE(held);

  Report(false);
  poller_->RunMonitoring();

  ASSERT_EQ(storage_->StateOf(kPort).str(), "missed");
  EXPECT_EQ((*held)->GetLastState().str(), "unknown");
}

// Under ThreadSanitizer this shows any device object that a poll writes while the rule pass
// reads it (MakeAction reads the port's record, as the real kinds do).
TEST_F(CachedTrees, RulePassesOverlapPollsOfTheSameTree) {
  constexpr int kPolls = 300;
  auto actions = actions::New(nullptr, cache_, log::Discard());
  ASSERT_TRUE(actions->WarmUp());
  auto pass = [&](const types::State& news) {
    actions->ProcessEvent(*types::NewStateEvent(kPort, news, "", std::nullopt));
    actions->ProcessActionsNoEvents();
  };

  std::atomic<bool> polled{false};
  std::thread polls([&] {
    for (int i = 0; i < kPolls; ++i) {
      // Any list read refills the cache, as the API's device list will.
      EXPECT_TRUE(cache_->DeviceStorage().GetDevices());
      Report(i % 2 == 0);
      poller_->RunMonitoring();
    }
    polled = true;
  });
  for (int i = 0; !polled; ++i) pass(i % 2 == 0 ? types::states::kNormal : types::states::kMissed);
  polls.join();
  // One of these two differs from the last pass's state, so the rule fires at least once.
  pass(types::states::kNormal);
  pass(types::states::kMissed);

  // Every poll saw the port's state that the previous poll had stored, so each one changed it.
  size_t port_events = 0;
  for (const auto& event : storage_->DeviceEvents()) port_events += event->DeviceID == kPort;
  EXPECT_EQ(port_events, static_cast<size_t>(kPolls));
  EXPECT_FALSE(port_->Actions().empty());
}

}  // namespace
}  // namespace norvane::processors
