/*
 * Tests MonitoringProcessor, which polls one device and its sub-devices, decides from the stored
 * states and the check result whether a change is recorded, then stores it, updates the device and
 * posts the event to a bounded queue. Each test builds a FakeStorage device tree and runs a poll
 * in one of two ways: directly with RunMonitoring, or on a task via Start or StartOn. It then
 * compares the stored events, the queue contents and the captured log lines. Two paths are
 * covered: the self path, where each device answers its own check, and the tree path, where the
 * root's report gives the states of the whole tree. Parameterised suites list the decision rules
 * as cases, and the remaining tests cover storage failures, a full queue, force requests and
 * stops.
 */
#include "processors/monitoring/processor.hpp"

#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <thread>
#include <tuple>

#include "processors/fakes.hpp"
#include "support/capture_sink.hpp"
#include "support/wait.hpp"

namespace norvane::processors::monitoring {
namespace {

using norvane::testing::CaptureLogger;
using norvane::testing::CaptureSink;
using norvane::testing::WaitFor;
using testing::DeviceSpec;
using testing::FakeStorage;
using testing::Gate;
using types::SelfCheck;
using types::StateMap;
using types::StateMessage;

// (device id, state, message) of one recorded event.
using Recorded = std::tuple<int64_t, std::string, std::string>;
// Flow that the tree-path tests give every device of the tree, next to SetReport on the root; the
// self-path tests leave the flow unset.
const std::string kManual(types::control_flows::kManualSubdeviceControl);

class MonitoringProcessorTest : public ::testing::Test {
 protected:
  // Reads queue_ when called, so a test that swaps in a smaller queue must do so before Make, as
  // the full-queue tests do.
  std::shared_ptr<MonitoringProcessor> Make(int64_t id) {
    return NewMonitoringProcessor(CaptureLogger(logs_), queue_, id, storage_);
  }

  // Flattens stored events to (id, state, message) in storage order, so a comparison also checks
  // the order in which a tree's changes were recorded.
  std::vector<Recorded> Events() {
    std::vector<Recorded> out;
    for (const auto& e : storage_->DeviceEvents()) {
      out.emplace_back(e->DeviceID, e->State.str(), e->Message);
    }
    return out;
  }

  // Drains the queue without blocking; a second call returns nothing, so each test reads it once
  // per poll.
  std::vector<DeviceEventPtr> Queued() {
    std::vector<DeviceEventPtr> out;
    while (auto e = queue_->TryReceive()) out.push_back(*e);
    return out;
  }

  std::shared_ptr<FakeStorage> storage_ = std::make_shared<FakeStorage>();
  std::shared_ptr<CaptureSink> logs_ = std::make_shared<CaptureSink>();
  // A capacity of 100 is far above what any single poll here produces, so only the tests that
  // replace the queue see drops.
  std::shared_ptr<DeviceEventQueue> queue_ = std::make_shared<DeviceEventQueue>(100);
};

// A check that answers with the given state and message code and carries no error.
SelfCheck Says(types::State state, std::string code = "ok") {
  return {StateMessage{0, std::move(state), "", std::move(code)}, std::nullopt};
}
// A check with no message and only an error, the shape the self path turns into error /
// device_check_error.
SelfCheck Fails(std::string text) {
  return {std::nullopt, Error(std::move(text))};
}

// One self-path rule: the device's stored state and switches, the check it answers, and either the
// expected event or the debug line logged when no event is made.
struct SelfCase {
  std::string name;
  DeviceSpec device;
  SelfCheck check;
  /// The recorded (state, message), or none with the debug line that explains why.
  std::optional<std::pair<std::string, std::string>> event;
  // Compared against debug entries only when event is empty; cases that expect an event leave it
  // blank.
  std::string decision;
};
// Makes gtest print the case name instead of a byte dump of the struct.
void PrintTo(const SelfCase& c, std::ostream* os) {
  *os << c.name;
}

// Each case runs on a task of the processor's own and on shared tasks with a check that does
// not block (as an ICMP host's), where the poll goes on from the answer.
class SelfPath : public MonitoringProcessorTest,
                 public ::testing::WithParamInterface<std::tuple<SelfCase, bool>> {};

TEST_P(SelfPath, DecidesOnTheCheckedState) {
  // shared selects the worker path; both branches must end with the poll finished before the
  // checks below run.
  const auto& [c, shared] = GetParam();
  DeviceSpec spec = c.device;
  spec.id = 1;
  auto host = storage_->AddDevice(spec);
  host->SetSelf(c.check);

  // RunMonitoring polls once on the calling thread and returns when the poll is done.
  if (!shared) {
    Make(1)->RunMonitoring();
  } else {
    host->without_blocking = true;
    // A single shared worker, so the posted poll and its continuation after Answer both run on
    // that one thread.
    PollWorkers workers(1, "test-poll", 0);
    auto processor = Make(1);
    processor->StartOn(workers);
    // Service mode and disabled alarms need no check.
    ASSERT_TRUE(WaitFor([&] { return host->Answer() || logs_->Count("Monitoring finished"); }));
    // Answer is retried until it reports a pending check answered, or until the poll finishes
    // without one; this second wait makes sure the continuation after the answer has run and
    // logged its end.
    ASSERT_TRUE(WaitFor([&] { return logs_->Count("Monitoring finished") == 1; }));
    // Stopped before the local workers object is destroyed at the end of the block.
    processor->Stop();
  }

  // With no event, nothing is stored or queued and the device keeps its stored state.
  if (!c.event) {
    EXPECT_TRUE(Events().empty());
    EXPECT_TRUE(Queued().empty());
    EXPECT_EQ(storage_->StateOf(1), spec.state);
    EXPECT_TRUE(logs_->Has(log::Level::kDebug, c.decision));
    return;
  }
  auto [state, message] = *c.event;
  ASSERT_EQ(Events(), (std::vector<Recorded>{{1, state, message}}));
  EXPECT_EQ(storage_->StateOf(1), types::State(state));
  EXPECT_EQ(storage_->DescriptionOf(1), message);
  // The stored alarm flag is set exactly when the new state is one that must be switched back by
  // hand.
  EXPECT_EQ(storage_->AlarmOf(1), types::State(state).MustBeManuallySwitched());
  auto queued = Queued();
  ASSERT_EQ(queued.size(), 1u);
  // The queued event carries the stored event's UUID.
  EXPECT_EQ(queued[0]->UUID, storage_->DeviceEvents()[0]->UUID);
  ASSERT_EQ(logs_->Count("event published successfully"), 1u);
  EXPECT_EQ(logs_->With("halted event")[0].Field("state"), state);
}

// Every rule runs twice, on the processor's own task and on shared tasks, which makes 22 tests.
// For example, message_beside_error_is_ignored gives a check with both a normal message and an
// error; the error wins, so the device records error / device_check_error.
INSTANTIATE_TEST_SUITE_P(
    Rules, SelfPath,
    ::testing::Combine(::testing::Values(SelfCase{"first_poll_of_new_host",
                               {.state = "unknown"},
                               Says("normal", "icmp_ok"),
                               std::pair{"normal", "icmp_ok"},
                               ""},
                      SelfCase{"failed_check_latches_error",
                               {.state = "normal"},
                               Fails("timeout"),
                               std::pair{"error", "device_check_error"},
                               ""},
                      SelfCase{"message_beside_error_is_ignored",
                               {.state = "normal"},
                               {StateMessage{0, "normal", "", "ok"}, Error("2 of 3 lost")},
                               std::pair{"error", "device_check_error"},
                               ""},
                      SelfCase{"alarm_is_more_important",
                               {.state = "normal"},
                               Says("alarm", "port_alarm"),
                               std::pair{"alarm", "port_alarm"},
                               ""},
                      SelfCase{"alarms_disabled_beats_service_mode",
                               {.state = "unknown", .service_mode = true, .alarms_disabled = true},
                               Says("alarm"),
                               std::pair{"alarms_disabled", "device_deactivated"},
                               ""},
                      SelfCase{"service_mode_from_unknown",
                               {.state = "unknown", .service_mode = true},
                               Says("alarm"),
                               std::pair{"service_mode", "service_mode"},
                               ""},
                      SelfCase{"same_state",
                               {.state = "normal"},
                               Says("normal"),
                               std::nullopt,
                               "missing event - state match"},
                      SelfCase{"alarm_flag_holds",
                               {.state = "error", .alarm = true},
                               Says("normal"),
                               std::nullopt,
                               "missing event - alarms active"},
                      SelfCase{"missed_not_left_for_normal",
                               {.state = "missed"},
                               Says("normal"),
                               std::nullopt,
                               "missing event - priority"},
                      SelfCase{"service_mode_less_important_than_normal",
                               {.state = "normal", .service_mode = true},
                               Says("normal"),
                               std::nullopt,
                               "missing event - priority"},
                      SelfCase{"state_outside_vocabulary_is_latched",
                               {.state = "tampered"},
                               Says("missed"),
                               std::nullopt,
                               "missing event - priority"}),
                       ::testing::Bool()),
    [](const auto& info) {
      // Yields names such as same_state and same_state_on_shared_tasks.
      return std::get<0>(info.param).name + (std::get<1>(info.param) ? "_on_shared_tasks" : "");
    });

// Children are checked and recorded before the parent, in id order, and the parent then takes the
// more important child state together with its message. Here 2 reports alarm/hot and 3 the fake's
// normal/ok, so 1 becomes alarm/hot.
TEST_F(MonitoringProcessorTest, SelfPathRollsSubDeviceStatesUpChildrenFirst) {
  storage_->AddDevice({.id = 1, .state = "unknown"});
  storage_->AddDevice({.id = 2, .parent = 1, .state = "unknown"})->SetSelf(Says("alarm", "hot"));
  storage_->AddDevice({.id = 3, .parent = 1, .state = "unknown"});

  Make(1)->RunMonitoring();

  EXPECT_EQ(Events(),
            (std::vector<Recorded>{{2, "alarm", "hot"}, {3, "normal", "ok"}, {1, "alarm", "hot"}}));
}

// A failed parent check marks every sub-device error without calling its check (child->checks
// stays 0). The children are recorded first, and the failure is logged once, at error level.
TEST_F(MonitoringProcessorTest, SelfPathCheckErrorCoversTheSubTreeWithoutCheckingIt) {
  storage_->AddDevice({.id = 1, .state = "normal"})->SetSelf(Fails("host down"));
  auto child = storage_->AddDevice({.id = 2, .parent = 1, .state = "normal"});

  Make(1)->RunMonitoring();

  EXPECT_EQ(child->checks, 0);
  EXPECT_EQ(Events(), (std::vector<Recorded>{{2, "error", "device_check_error"},
                                             {1, "error", "device_check_error"}}));
  auto logged = logs_->With("Couldn't get device state");
  ASSERT_EQ(logged.size(), 1u);
  EXPECT_EQ(logged[0].level, log::Level::kError);
  EXPECT_EQ(logged[0].Field("error"), "host down");
}

// stored holds the states of devices 1, 2 and 3 in that order; report is what device 1 returns for
// the whole tree, or a failure.
struct TreeCase {
  std::string name;
  std::array<types::State, 3> stored;
  DeviceSpec circle;  // switches and description of device 2
  DeviceSpec port;    // switches of device 3
  Result<StateMap> report;
  std::vector<Recorded> events;
  // Empty when the case expects no error line.
  std::string error_log;
};
void PrintTo(const TreeCase& c, std::ostream* os) {
  *os << c.name;
}

// Builds a report keyed by device id; a device left out of it counts as absent, as the first tree
// case shows.
StateMap Report(std::vector<std::tuple<int64_t, std::string, std::string>> entries) {
  StateMap m;
  for (auto& [id, state, code] : entries) m[id] = StateMessage{id, state, "", code};
  return m;
}

// Tree-path rules, each run on the same three-level tree built in the test body.
class TreePath : public MonitoringProcessorTest, public ::testing::WithParamInterface<TreeCase> {};

// A controller (1) with a circle (2) holding one device (3).
TEST_P(TreePath, MergesTheReportWithStoredStates) {
  const TreeCase& c = GetParam();
  // Ids, parents and flow are fixed here, so cases only vary states, switches and the report.
  storage_->AddDevice({.id = 1, .flow = kManual, .state = c.stored[0]})->SetReport(c.report);
  DeviceSpec circle = c.circle;
  circle.id = 2;
  circle.parent = 1;
  circle.flow = kManual;
  circle.state = c.stored[1];
  storage_->AddDevice(circle);
  DeviceSpec port = c.port;
  port.id = 3;
  port.parent = 2;
  port.flow = kManual;
  port.state = c.stored[2];
  storage_->AddDevice(port);

  auto processor = Make(1);
  processor->RunMonitoring();

  EXPECT_EQ(Events(), c.events);
  EXPECT_EQ(Queued().size(), c.events.size());
  for (const auto& [id, state, message] : c.events) {
    EXPECT_EQ(storage_->StateOf(id), types::State(state)) << id;
  }
  if (!c.error_log.empty()) {
    EXPECT_TRUE(logs_->Has(log::Level::kError, c.error_log));
  }

  // The second poll sees the states the first one stored, so the same report must record nothing
  // new.
  processor->RunMonitoring();
  EXPECT_EQ(Events().size(), c.events.size()) << "a recorded change was recorded again";
}

// In absent_device, the report omits 3, so 3 becomes missed / device_not_found, and missed rolls
// up through 2 and 1 although the report says normal for them. In latched_device, the circle's
// stored alarm stays with no event while 3 turns error; the controller takes alarm with the
// circle's stored description circle_alarm, since alarm outranks error.
INSTANTIATE_TEST_SUITE_P(
    Rules, TreePath,
    ::testing::Values(
        TreeCase{"absent_device_is_missed_in_post_order",
                 {"normal", "normal", "normal"},
                 {},
                 {},
                 Report({{1, "normal", "ok"}, {2, "normal", "ok"}}),
                 {{3, "missed", "device_not_found"},
                  {2, "missed", "device_not_found"},
                  {1, "missed", "device_not_found"}},
                 ""},
        TreeCase{"latched_device_keeps_its_state_while_sub_devices_change",
                 {"normal", "alarm", "normal"},
                 {.state_description = "circle_alarm"},
                 {},
                 Report({{1, "normal", "ok"}, {2, "normal", "ok"}, {3, "error", "dev_error"}}),
                 {{3, "error", "dev_error"}, {1, "alarm", "circle_alarm"}},
                 ""},
        TreeCase{"service_mode_makes_no_event_and_loses_to_normal",
                 {"unknown", "normal", "normal"},
                 {.service_mode = true},
                 {},
                 Report({{1, "normal", "ok"}, {2, "alarm", "a"}, {3, "normal", "ok"}}),
                 {{1, "normal", "ok"}},
                 ""},
        TreeCase{
            "alarms_disabled_sub_device_rolls_up",
            {"normal", "normal", "normal"},
            {},
            {.alarms_disabled = true},
            Report({{1, "normal", "ok"}, {2, "normal", "ok"}, {3, "alarm", "a"}}),
            {{2, "alarms_disabled", "alarms_disabled"}, {1, "alarms_disabled", "alarms_disabled"}},
            ""},
        TreeCase{"state_outside_vocabulary_is_latched",
                 {"normal", "tampered", "normal"},
                 {},
                 {},
                 Report({{1, "normal", "ok"}, {2, "missed", "x"}, {3, "error", "dev_error"}}),
                 {{3, "error", "dev_error"}},
                 ""},
        TreeCase{"failed_report_gives_the_tree_error_by_self_rules",
                 {"normal", "normal", "normal"},
                 {},
                 {},
                 Fail("controller unreachable"),
                 {{3, "error", "device_check_error"},
                  {2, "error", "device_check_error"},
                  {1, "error", "device_check_error"}},
                 "unable to check device"}),
    [](const auto& info) { return info.param.name; });

// Only device 3's event, the first in post order, fails to store; 2 and 1 are still recorded, and
// 3 keeps its stored state.
TEST_F(MonitoringProcessorTest, TreePathRecordsTheRemainingChangesAfterOneFails) {
  auto standard_logs = std::make_shared<CaptureSink>();
  // On the tree path this failure line reaches the standard logger rather than the processor's
  // captured one, so that console is captured separately.
  log::Standard().SetConsole(standard_logs);
  storage_->AddDevice({.id = 1, .flow = kManual, .state = "normal"})
      ->SetReport(Report({{1, "normal", "ok"}, {2, "normal", "ok"}}));
  storage_->AddDevice({.id = 2, .parent = 1, .flow = kManual, .state = "normal"});
  storage_->AddDevice({.id = 3, .parent = 2, .flow = kManual, .state = "normal"});
  storage_->FailOn("AddDeviceStateEvent", "disk full", 1);

  Make(1)->RunMonitoring();

  EXPECT_EQ(Events(), (std::vector<Recorded>{{2, "missed", "device_not_found"},
                                             {1, "missed", "device_not_found"}}));
  EXPECT_EQ(storage_->StateOf(3), types::State("normal"));
  auto logged = standard_logs->With("unable to process device event");
  ASSERT_EQ(logged.size(), 1u);
  EXPECT_EQ(logged[0].Field("error"), "unable to store device state event: disk full");
}

// operation names the storage call that fails once; error is the logged text that wraps the fake's
// "boom".
struct StoreFailure {
  std::string name;
  std::string operation;
  std::string error;
  // Events stored after the first and after the second poll.
  size_t after_first;
  size_t after_second;
};
void PrintTo(const StoreFailure& c, std::ostream* os) {
  *os << c.name;
}

class SelfPathStoreFailure : public MonitoringProcessorTest,
                             public ::testing::WithParamInterface<StoreFailure> {};

// The failed first poll leaves the device unknown and queues nothing, so the second poll sees the
// same change and records it.
TEST_P(SelfPathStoreFailure, LeavesTheStateForTheNextPoll) {
  const StoreFailure& c = GetParam();
  storage_->AddDevice({.id = 1, .state = "unknown"});
  storage_->FailOn(c.operation, "boom", 1);
  auto processor = Make(1);

  processor->RunMonitoring();
  EXPECT_EQ(storage_->DeviceEvents().size(), c.after_first);
  EXPECT_EQ(storage_->StateOf(1), types::State("unknown"));
  EXPECT_TRUE(Queued().empty());
  auto logged = logs_->With("unable to process device event");
  // Exactly one failure line per failed poll, whichever storage call failed.
  ASSERT_EQ(logged.size(), 1u);
  EXPECT_EQ(logged[0].Field("error"), c.error);

  processor->RunMonitoring();
  EXPECT_EQ(storage_->DeviceEvents().size(), c.after_second);
  EXPECT_EQ(storage_->StateOf(1), types::State("normal"));
}

// In event_not_stored, nothing is kept, giving 0 events then 1. In state_not_stored, the event was
// already stored when the state update failed, so it stays and the retry adds a second, giving 1
// then 2.
INSTANTIATE_TEST_SUITE_P(
    Failures, SelfPathStoreFailure,
    ::testing::Values(StoreFailure{"event_not_stored", "AddDeviceStateEvent",
                                   "unable to store device state event: boom", 0, 1},
                      StoreFailure{"state_not_stored", "UpdateDeviceState",
                                   "unable to change device state in DB: boom", 1, 2}),
    [](const auto& info) { return info.param.name; });

// The one-slot queue is filled before Make, so the poll's event finds no room. It is still stored
// and the state still changes; only the live copy is dropped, with an error log.
TEST_F(MonitoringProcessorTest, FullEventQueueDropsTheLiveEventButKeepsTheStoredOne) {
  queue_ = std::make_shared<DeviceEventQueue>(1);
  ASSERT_EQ(queue_->Send(std::make_shared<types::DeviceStateEvent>(), {}), QueueStatus::kOk);
  storage_->AddDevice({.id = 1, .state = "unknown"});

  Make(1)->RunMonitoring();

  EXPECT_EQ(Events(), (std::vector<Recorded>{{1, "normal", "ok"}}));
  EXPECT_EQ(storage_->StateOf(1), types::State("normal"));
  auto logged = logs_->With("Event was not send to events chan");
  ASSERT_EQ(logged.size(), 1u);
  EXPECT_EQ(logged[0].level, log::Level::kError);
  EXPECT_EQ(logged[0].Field("device_id"), "1");
  EXPECT_EQ(logged[0].Field("type"), "Device state");
}

// A tree's changes are queued together, yet each that finds no room is dropped on its own, in
// order: what fits stays queued and every change stays stored.
TEST_F(MonitoringProcessorTest, TreePathQueuesWhatFitsAndDropsOnlyTheRest) {
  // Room for two of the three changes: 3 and 2 are queued in post order, and 1 is dropped.
  queue_ = std::make_shared<DeviceEventQueue>(2);
  storage_->AddDevice({.id = 1, .flow = kManual, .state = "unknown"})
      ->SetReport(Report({{1, "normal", "ok"}, {2, "normal", "ok"}, {3, "normal", "ok"}}));
  storage_->AddDevice({.id = 2, .parent = 1, .flow = kManual, .state = "unknown"});
  storage_->AddDevice({.id = 3, .parent = 2, .flow = kManual, .state = "unknown"});

  Make(1)->RunMonitoring();

  EXPECT_EQ(Events().size(), 3u);
  std::vector<int64_t> queued;
  for (const auto& event : Queued()) queued.push_back(event->DeviceID);
  EXPECT_EQ(queued, (std::vector<int64_t>{3, 2}));
  EXPECT_EQ(logs_->With("event published successfully").size(), 2u);
  auto dropped = logs_->With("Event was not send to events chan");
  ASSERT_EQ(dropped.size(), 1u);
  EXPECT_EQ(dropped[0].Field("device_id"), "1");
}

// No device 42 exists: the poll logs the lookup error, records nothing and still logs its end with
// a duration.
TEST_F(MonitoringProcessorTest, MissingDeviceIsLoggedAndChangesNothing) {
  Make(42)->RunMonitoring();

  EXPECT_TRUE(logs_->Has(log::Level::kError, "unable to get device to process"));
  EXPECT_TRUE(Events().empty());
  auto finished = logs_->With("Monitoring finished");
  ASSERT_EQ(finished.size(), 1u);
  EXPECT_FALSE(finished[0].Field("duration").empty());
}

// While the first poll is held at the gate, one force waits and a second is refused with a
// warning.
TEST_F(MonitoringProcessorTest, ForceRequestsDoNotPileUpWhilePolling) {
  auto gate = std::make_shared<Gate>();
  storage_->AddDevice({.id = 1, .state = "unknown"})->gate = gate;
  auto processor = Make(1);
  std::thread task([&] { processor->Start(); });

  ASSERT_TRUE(WaitFor([&] { return gate->Arrived() == 1; }));
  processor->Force();
  processor->Force();
  EXPECT_EQ(logs_->Count("Possibly already forced"), 1u);

  // Permit lets one poll through; the pending force then starts poll two, which frees the request
  // slot.
  gate->Permit();
  // The queued request starts the second poll; a third request finds room again.
  ASSERT_TRUE(WaitFor([&] { return gate->Arrived() == 2; }));
  processor->Force();
  EXPECT_EQ(logs_->Count("Possibly already forced"), 1u);

  gate->Open();
  ASSERT_TRUE(WaitFor([&] { return logs_->Count("Monitoring finished") == 3; }));
  processor->Stop();
  task.join();

  // Three polls: the first one at start and two forced ones.
  EXPECT_EQ(storage_->Reads(1), 3);
  EXPECT_EQ(logs_->Count("Stopping monitoring"), 1u);
  auto entries = logs_->Entries();
  EXPECT_EQ(entries.front().message.rfind("Monitoring begin from: ", 0), 0u);
  EXPECT_EQ(entries.back().message.rfind("Monitoring stopped from: ", 0), 0u);
  EXPECT_EQ(entries.back().Field("processor"), "monitoring");
}

// Stop logs Stopping monitoring and then blocks until the held poll ends; that poll still records
// its event.
TEST_F(MonitoringProcessorTest, StopWaitsForTheRunningPoll) {
  auto gate = std::make_shared<Gate>();
  storage_->AddDevice({.id = 1, .state = "unknown"})->gate = gate;
  auto processor = Make(1);
  std::thread task([&] { processor->Start(); });
  ASSERT_TRUE(WaitFor([&] { return gate->Arrived() == 1; }));

  std::atomic<bool> stopped{false};
  std::thread stopper([&] {
    processor->Stop();
    stopped = true;
  });
  ASSERT_TRUE(WaitFor([&] { return logs_->Count("Stopping monitoring") == 1; }));
  EXPECT_FALSE(stopped);

  gate->Open();
  stopper.join();
  task.join();
  EXPECT_EQ(Events(), (std::vector<Recorded>{{1, "normal", "ok"}}));
}

// Hosts that check themselves without blocking share one task: all their checks are under way
// at once, and each processor keeps its rules for requests and stops.
TEST_F(MonitoringProcessorTest, OnSharedTasksAWaitingCheckHoldsNoTask) {
  // One worker thread serves all three processors, so three checks under way at once show that
  // waiting on an answer holds no task.
  PollWorkers workers(1, "test-poll", 0);
  std::vector<std::shared_ptr<testing::Behaviour>> hosts;
  std::vector<std::shared_ptr<MonitoringProcessor>> processors;
  for (int64_t id = 1; id <= 3; ++id) {
    hosts.push_back(storage_->AddDevice({.id = id, .state = "unknown"}));
    hosts.back()->without_blocking = true;
    hosts.back()->SetSelf(Says("normal"));
    processors.push_back(Make(id));
    processors.back()->StartOn(workers);
  }
  auto started = [&](std::vector<size_t> expected) {
    return WaitFor([&] {
      for (size_t i = 0; i < hosts.size(); ++i) {
        if (hosts[i]->Started() != expected[i]) return false;
      }
      return true;
    });
  };
  // Every host reports one check under way on the single worker.
  ASSERT_TRUE(started({1, 1, 1}));

  processors[0]->Force();
  processors[0]->Force();
  EXPECT_EQ(logs_->Count("Possibly already forced"), 1u);

  std::atomic<bool> stopped{false};
  std::thread stopper([&] {
    processors[1]->Stop();
    stopped = true;
  });
  ASSERT_TRUE(WaitFor([&] { return logs_->Count("Stopping monitoring") == 1; }));
  EXPECT_FALSE(stopped) << "a stop waits for the check under way";

  for (auto& host : hosts) host->Answer();
  stopper.join();
  // The request made during the first poll starts the next one when it ends.
  ASSERT_TRUE(started({1, 0, 0}));
  EXPECT_EQ(Events(), (std::vector<Recorded>{{1, "normal", "ok"}, {2, "normal", "ok"},
                                             {3, "normal", "ok"}}));

  // A stopped processor polls no more; an idle one polls when asked. One task runs the posted
  // polls in order, so a poll of the stopped one would have started before the idle one's.
  processors[1]->Force();
  processors[2]->Force();
  ASSERT_TRUE(started({1, 0, 1}));
  // The stopped processor's host was checked only once, by its first poll.
  EXPECT_EQ(hosts[1]->checks, 1);

  hosts[0]->Answer();
  hosts[2]->Answer();
  // Five finished polls: the three first ones, plus processor 0's forced one and processor 2's. No
  // states changed, so there are still three events.
  ASSERT_TRUE(WaitFor([&] { return logs_->Count("Monitoring finished") == 5; }));
  processors[0]->Stop();
  processors[2]->Stop();
  EXPECT_EQ(Events().size(), 3u);
}

}  // namespace
}  // namespace norvane::processors::monitoring
