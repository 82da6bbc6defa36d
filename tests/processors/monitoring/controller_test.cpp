#include "processors/monitoring/controller.hpp"

#include <gtest/gtest.h>

#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <set>
#include <sstream>
#include <thread>

#include "processors/fakes.hpp"
#include "support/capture_sink.hpp"
#include "support/wait.hpp"

namespace norvane::processors::monitoring {
namespace {

using namespace std::chrono_literals;
using norvane::testing::CaptureLogger;
using norvane::testing::CaptureSink;
using norvane::testing::WaitFor;
using testing::FakeStorage;
using testing::Gate;
using SteadyTime = std::chrono::steady_clock::time_point;

// Stands in for the segment processor so a test can set how long a cycle takes, hold a cycle
// open, and see when cycles run; the real one is tested on its own.
class CycleRecorder final : public segments::SegmentProcessor {
 public:
  void AddConsumer(types::EventsConsumerPtr) override {}
  void Close() override {}
  void RemoveConsumer(std::string_view) override {}
  void UpdateSegment(types::Segment&) override {}
  void UpdateSegmentsState() override {
    const auto begin = std::chrono::steady_clock::now();
    if (gate) gate->Pass();
    if (duration > 0ms) std::this_thread::sleep_for(duration);
    std::lock_guard lock(mutex_);
    cycles_.emplace_back(begin, std::chrono::steady_clock::now());
  }

  std::vector<std::pair<SteadyTime, SteadyTime>> Cycles() {
    std::lock_guard lock(mutex_);
    return cycles_;
  }

  std::chrono::milliseconds duration{0};
  std::shared_ptr<Gate> gate;

 private:
  std::mutex mutex_;
  std::vector<std::pair<SteadyTime, SteadyTime>> cycles_;
};

class ControllerTest : public ::testing::Test {
 protected:
  ~ControllerTest() override {
    if (gate_) gate_->Open();
    if (controller_) controller_->Close();
  }

  void Make(Duration timeout, int64_t buffer = 100) {
    auto made = New(storage_, CaptureLogger(logs_), {timeout, buffer}, cycles_,
                    actions::New(nullptr, storage_, CaptureLogger(logs_)));
    ASSERT_TRUE(made.has_value()) << made.error().Message();
    controller_ = *made;
  }
  void RunTimer() { controller_->StartTimer(); }
  void RunFanOut() { controller_->StartFanOut(); }
  // Read as start-up reads them, which leaves the per-device read counts to the processors.
  types::DevicesList Devices(std::vector<int64_t> ids) {
    types::DevicesList out;
    const types::DevicesList all = *storage_->GetDevices();
    for (const auto& device : all) {
      if (std::find(ids.begin(), ids.end(), device->DeviceID()) != ids.end()) {
        out.push_back(device);
      }
    }
    return out;
  }
  size_t Logged(std::string_view prefix) {
    size_t n = 0;
    for (const auto& e : logs_->Entries()) n += e.message.rfind(prefix, 0) == 0 ? 1 : 0;
    return n;
  }

  std::shared_ptr<FakeStorage> storage_ = std::make_shared<FakeStorage>();
  std::shared_ptr<CaptureSink> logs_ = std::make_shared<CaptureSink>();
  std::shared_ptr<CycleRecorder> cycles_ = std::make_shared<CycleRecorder>();
  std::shared_ptr<Gate> gate_;
  std::shared_ptr<MonitoringController> controller_;
};

TEST_F(ControllerTest, RefusesOptionsTheTimerCannotRunWith) {
  const std::vector<options::MonitoringOptions> bad{{0s, 100}, {-1s, 100}, {2s, -1}};
  for (const auto& options : bad) {
    auto made = New(storage_, nullptr, options, cycles_, nullptr);
    EXPECT_FALSE(made.has_value()) << FormatDuration(options.Timeout);
  }
  EXPECT_EQ(New(storage_, nullptr, {0s, 100}, cycles_, nullptr).error().Message(),
            "monitoring timeout must be positive, got 0s");
}

TEST_F(ControllerTest, NextCycleComesOneFullPeriodAfterTheEndOfThePrevious) {
  constexpr auto kPeriod = 300ms;
  cycles_->duration = 200ms;
  Make(kPeriod);
  RunTimer();

  ASSERT_TRUE(WaitFor([&] { return cycles_->Cycles().size() >= 3; }));
  auto cycles = cycles_->Cycles();
  for (size_t i = 0; i + 1 < cycles.size(); ++i) {
    const auto gap = cycles[i + 1].first - cycles[i].second;
    EXPECT_GE(gap, kPeriod) << "cycle " << i;
    EXPECT_LT(gap, kPeriod + 5s) << "cycle " << i;
  }
}

TEST_F(ControllerTest, ForceDuringACycleIsDroppedNotQueued) {
  gate_ = std::make_shared<Gate>();
  cycles_->gate = gate_;
  Make(1h);
  RunTimer();

  ASSERT_TRUE(WaitFor([&] {
    controller_->ForceAll();
    return gate_->Arrived() == 1;
  }));
  const size_t warnings = logs_->Count("Unable to force - possibly already forced");
  controller_->ForceAll();
  EXPECT_EQ(logs_->Count("Unable to force - possibly already forced"), warnings + 1);

  gate_->Permit();
  // Once the cycle is over the loop takes a request again; a request left pending would have
  // started a cycle of its own that holds the gate, and no force would be taken.
  ASSERT_TRUE(WaitFor([&] {
    const size_t before = logs_->Count("Unable to force - possibly already forced");
    controller_->ForceAll();
    return logs_->Count("Unable to force - possibly already forced") == before;
  }));
  ASSERT_TRUE(WaitFor([&] { return gate_->Arrived() == 2; }));
}

TEST_F(ControllerTest, AddDevicesLeavesRunningProcessorsAlone) {
  storage_->AddDevice({.id = 1});
  storage_->AddDevice({.id = 2});
  Make(1h);

  controller_->AddDevices(Devices({1}));
  ASSERT_TRUE(WaitFor([&] { return storage_->Reads(1) == 1; }));
  controller_->AddDevices(Devices({1, 2}));
  ASSERT_TRUE(WaitFor([&] { return storage_->Reads(2) == 1; }));
  controller_->Close();

  EXPECT_EQ(storage_->Reads(1), 1);
  EXPECT_EQ(Logged("Monitoring begin from: "), 2u);
  EXPECT_EQ(logs_->Count("Stopping monitoring"), 2u);
}

// The nice values of this process's threads named `name`, as the kernel reports them.
std::vector<int> ThreadNices(const std::string& name) {
  std::vector<int> out;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream comm(task.path() / "comm");
    std::string line;
    if (!std::getline(comm, line) || line != name) continue;
    std::ifstream stat(task.path() / "stat");
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    // Fields after the parenthesised name: state is field 3, nice field 19.
    std::istringstream fields(text.substr(text.rfind(')') + 2));
    std::string field;
    for (int i = 3; i <= 19 && fields >> field; ++i) {
      if (i == 19) out.push_back(std::stoi(field));
    }
  }
  return out;
}

// Polling tasks give way to the threads that must take their events within 50 ms. Hosts that
// check without blocking share a few tasks instead of one each.
TEST_F(ControllerTest, PollingTasksRunBelowTheRestOfTheProcess) {
  errno = 0;
  const int own = ::getpriority(PRIO_PROCESS, static_cast<id_t>(::gettid()));
  ASSERT_EQ(errno, 0);
  const int below = std::min(19, own + MonitoringController::kPollNice);
  storage_->AddDevice({.id = 7});
  std::vector<int64_t> ids{7};
  std::vector<std::shared_ptr<testing::Behaviour>> hosts;
  for (int64_t id = 100; id < 120; ++id) {
    hosts.push_back(storage_->AddDevice({.id = id}));
    hosts.back()->without_blocking = true;
    ids.push_back(id);
  }
  Make(1h);

  controller_->AddDevices(Devices(ids));
  ASSERT_TRUE(WaitFor([&] {
    return storage_->Reads(7) == 1 &&
           std::all_of(hosts.begin(), hosts.end(), [](auto& h) { return h->Started() == 1; });
  }));
  EXPECT_EQ(ThreadNices("poll-7"), std::vector<int>{below});
  EXPECT_EQ(ThreadNices("poll-shared"),
            std::vector<int>(MonitoringController::kPollWorkers, below));
  EXPECT_TRUE(ThreadNices("poll-100").empty());
  EXPECT_EQ(::getpriority(PRIO_PROCESS, static_cast<id_t>(::gettid())), own);

  for (auto& host : hosts) host->Answer();
  ASSERT_TRUE(WaitFor([&] { return logs_->Count("Monitoring finished") == ids.size(); }));
}

TEST_F(ControllerTest, ResetWithReplacesProcessorsAndTheTimerKeepsRunning) {
  storage_->AddDevice({.id = 1});
  storage_->AddDevice({.id = 2});
  Make(1h);
  RunTimer();
  controller_->AddDevices(Devices({1}));
  ASSERT_TRUE(WaitFor([&] { return storage_->Reads(1) == 1; }));

  controller_->ResetWith(Devices({1, 2}));
  EXPECT_EQ(Logged("Monitoring stopped from: "), 1u);
  ASSERT_TRUE(WaitFor([&] { return storage_->Reads(1) == 2 && storage_->Reads(2) == 1; }));

  controller_->ResetWith({});
  EXPECT_EQ(Logged("Monitoring stopped from: "), 3u);
  EXPECT_EQ(Logged("Monitoring begin from: "), 3u);

  ASSERT_TRUE(WaitFor([&] {
    controller_->ForceAll();
    return !cycles_->Cycles().empty();
  }));
}

// Every device change through the API restarts monitoring, and a restart waits for the running
// polls. Events of other processors must still reach the operators meanwhile.
TEST_F(ControllerTest, EventsKeepFlowingWhileAResetWaitsForAPoll) {
  auto held = storage_->AddDevice({.id = 1, .state = "unknown"});
  auto other = storage_->AddDevice({.id = 2, .state = "unknown"});
  held->gate = std::make_shared<Gate>();
  other->gate = std::make_shared<Gate>();
  Make(1h);
  auto consumer = types::NewEventsConsumer();
  controller_->AddConsumer(consumer);
  RunFanOut();
  controller_->AddDevices(Devices({1, 2}));
  ASSERT_TRUE(WaitFor([&] { return held->gate->Arrived() == 1 && other->gate->Arrived() == 1; }));

  // Processors stop in id order: the reset waits for device 1's poll.
  std::thread reset([&] { controller_->ResetWith({}); });
  const bool waiting = WaitFor([&] { return logs_->Count("Stopping monitoring") == 1; });
  other->gate->Permit();
  const bool delivered = WaitFor([&] { return consumer->Size() == 1; });
  const size_t stopped = Logged("Monitoring stopped from: ");
  held->gate->Open();
  reset.join();

  ASSERT_TRUE(waiting);
  EXPECT_TRUE(delivered);
  EXPECT_EQ(stopped, 0u);
  EXPECT_EQ(Logged("Monitoring stopped from: "), 2u);
}

TEST_F(ControllerTest, FanOutCopiesEachEventAndSkipsAStalledConsumer) {
  storage_->AddDevice({.id = 1, .state = "unknown"});
  Make(1h);
  auto stalled = types::NewEventsConsumer();
  for (size_t i = 0; i < types::EventsConsumer::kConsumerCapacity; ++i) {
    ASSERT_TRUE(stalled->WriteTo(std::make_shared<types::DeviceStateEvent>()));
  }
  auto a = types::NewEventsConsumer();
  auto b = types::NewEventsConsumer();
  controller_->AddConsumer(stalled);
  controller_->AddConsumer(a);
  controller_->AddConsumer(b);
  RunFanOut();

  controller_->AddDevices(Devices({1}));
  ASSERT_TRUE(WaitFor([&] { return a->Size() == 1 && b->Size() == 1; }));

  auto stored = storage_->DeviceEvents().at(0);
  ASSERT_TRUE(stored->DeviceParameters.has_value());
  auto got_a = *a->TryReceive();
  auto got_b = *b->TryReceive();
  EXPECT_NE(got_a, got_b);
  for (const auto& got : {got_a, got_b}) {
    auto* event = dynamic_cast<const types::DeviceStateEvent*>(got.get());
    ASSERT_NE(event, nullptr);
    EXPECT_EQ(event->UUID, stored->UUID);
    EXPECT_EQ(event->DeviceID, 1);
    EXPECT_EQ(event->State, types::State("normal"));
    EXPECT_EQ(event->Message, "ok");
    EXPECT_FALSE(event->DeviceParameters.has_value());
  }

  ASSERT_TRUE(WaitFor([&] { return logs_->Count("Consumer is busy or closed") == 1; }));
  auto busy = logs_->With("Consumer is busy or closed")[0];
  EXPECT_EQ(busy.level, log::Level::kError);
  EXPECT_EQ(busy.Field("consumer"), stalled->Uid());
  EXPECT_EQ(busy.Field("device_id"), "1");
  EXPECT_EQ(busy.Field("state"), "normal");
  EXPECT_EQ(busy.Field("type"), "Device state");
  EXPECT_EQ(logs_->Count("Device message published"), 2u);
}

// A burst of changes while one consumer has stopped reading (its reader busy elsewhere). Written
// one by one, every event waited 50 ms on the stalled consumer: the fan-out fell behind by
// seconds, the event queue stayed full and processors dropped live events. The stalled
// consumer may cost a batch one wait, never one per event.
TEST_F(ControllerTest, StalledConsumerCostsABurstOneWaitPerBatch) {
  constexpr int kDevices = 150;
  std::vector<int64_t> ids;
  for (int64_t id = 1; id <= kDevices; ++id) {
    storage_->AddDevice({.id = id, .state = "unknown"});
    ids.push_back(id);
  }
  // Room for the whole burst: this is about how fast the fan-out passes it on.
  Make(1h, 2 * kDevices);
  auto stalled = types::NewEventsConsumer();
  for (size_t i = 0; i < types::EventsConsumer::kConsumerCapacity; ++i) {
    ASSERT_TRUE(stalled->WriteTo(std::make_shared<types::DeviceStateEvent>()));
  }
  auto reading = types::NewEventsConsumer();
  controller_->AddConsumer(stalled);
  controller_->AddConsumer(reading);
  RunFanOut();
  std::set<int64_t> received;
  std::thread reader([&] {
    std::vector<types::EventPtr> got;
    while (reading->ReceiveAllFor(got, std::chrono::seconds(30)) == QueueStatus::kOk) {
      for (const auto& e : got) {
        received.insert(static_cast<const types::DeviceStateEvent&>(*e).DeviceID);
      }
      if (received.size() == static_cast<size_t>(kDevices)) return;
    }
  });

  const auto start = std::chrono::steady_clock::now();
  controller_->AddDevices(Devices(ids));
  reader.join();
  // One at a time this took at least 150 x 50 ms.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(3750));
  EXPECT_EQ(received.size(), static_cast<size_t>(kDevices));
  ASSERT_TRUE(WaitFor(
      [&] { return logs_->Count("Consumer is busy or closed") == static_cast<size_t>(kDevices); }));
  reading->Close();
}

TEST_F(ControllerTest, CloseDeliversQueuedEventsAndStopsPolling) {
  Make(1h);
  // A full consumer first in the list holds every event back 50 ms, so events are still queued
  // when Close begins.
  auto stalled = types::NewEventsConsumer();
  for (size_t i = 0; i < types::EventsConsumer::kConsumerCapacity; ++i) {
    ASSERT_TRUE(stalled->WriteTo(std::make_shared<types::DeviceStateEvent>()));
  }
  auto consumer = types::NewEventsConsumer();
  controller_->AddConsumer(stalled);
  controller_->AddConsumer(consumer);
  RunFanOut();
  std::vector<int64_t> ids{1, 2, 3, 4, 5, 6};
  for (int64_t id : ids) storage_->AddDevice({.id = id, .state = "unknown"});
  controller_->AddDevices(Devices(ids));
  ASSERT_TRUE(WaitFor([&] { return storage_->DeviceEvents().size() == ids.size(); }));

  controller_->Close();

  EXPECT_EQ(consumer->Size(), ids.size());
  EXPECT_FALSE(consumer->Closed());
  // Nothing starts any more: a task started now would never be stopped or joined.
  controller_->ForceAll();
  controller_->AddDevices(Devices({1}));
  EXPECT_EQ(Logged("Monitoring begin from: "), ids.size());
  EXPECT_EQ(logs_->Count("Stopping monitoring"), ids.size());
}

}  // namespace
}  // namespace norvane::processors::monitoring
