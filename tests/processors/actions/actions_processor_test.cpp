/*
 * Drives the actions processor against FakeStorage and checks when a command's actions run. Each
 * test fills storage and calls WarmUp to take the last-run states. It then changes stored states,
 * feeds events through ProcessEvent or through the consumer with Listen, and runs
 * ProcessActionsNoEvents passes. A pass acts only when there were events since the last pass, the
 * command's objects changed against the last run, and its condition holds. Results are read from
 * the relay device's recorded actions and from the entries the CaptureSink caught.
 */
#include "processors/actions/actions_processor.hpp"

#include <gtest/gtest.h>

#include <thread>

#include "processors/fakes.hpp"
#include "support/capture_sink.hpp"
#include "support/wait.hpp"

namespace norvane::processors::actions {
namespace {

using norvane::testing::CaptureLogger;
using norvane::testing::CaptureSink;
using norvane::testing::WaitFor;
using testing::Behaviour;
using testing::FakeStorage;

constexpr int64_t kSegment = 3;
constexpr int64_t kRelay = 7;

types::Condition On(std::string type, int64_t id, std::string state) {
  return {std::move(type), id, std::move(state)};
}

// Builds an enabled command whose single expression holds one condition; by default its one action
// turns the relay on.
types::Command CommandOn(types::Condition condition,
                         std::vector<types::Action> actions = {{kRelay, "relay_on"}}) {
  types::Command c;
  c.ID = "c1";
  c.Enabled = true;
  c.Name = "siren";
  c.Expressions = {types::Expression{types::Statement{std::move(condition)}}};
  c.Actions = std::move(actions);
  return c;
}

std::shared_ptr<types::SegmentEvent> SegmentEventFor(int64_t id, std::string state) {
  return types::NewSegmentEvent(id, "", std::move(state), std::nullopt);
}

class ActionsProcessorTest : public ::testing::Test {
 protected:
  void AddSegment(types::SegmentState state) {
    types::Segment s;
    s.ID = kSegment;
    s.State = std::move(state);
    storage_->AddSegment(std::move(s));
  }

  // Counts only the actions the relay device received; other devices' actions are not included.
  size_t Performed() { return relay_->Actions().size(); }

  std::shared_ptr<FakeStorage> storage_ = std::make_shared<FakeStorage>();
  std::shared_ptr<CaptureSink> logs_ = std::make_shared<CaptureSink>();
  types::EventsConsumerPtr consumer_ = types::NewEventsConsumer();
  // Members are built in declaration order: relay_ needs storage_, and processor_ needs the
  // consumer, storage and log sink declared above it.
  std::shared_ptr<Behaviour> relay_ = storage_->AddDevice({.id = kRelay, .actionable = true});
  std::shared_ptr<Processor> processor_ = New(consumer_, storage_, CaptureLogger(logs_));
};

// One rule case for a command that waits for the segment to be in alarm. The events are fed before
// a single pass, stored_at_pass is what storage holds when the pass reads states, and outcome is a
// warn message the pass must log.
struct PassCase {
  std::string name;
  // The segment's state at warm-up; empty when the segment did not exist yet.
  std::string last_run;
  std::vector<std::string> events;
  std::string stored_at_pass;
  bool enabled;
  size_t performed;
  std::string outcome;
};
// Lets gtest name a case in failure messages instead of printing its bytes.
void PrintTo(const PassCase& c, std::ostream* os) {
  *os << c.name;
}

class Pass : public ActionsProcessorTest, public ::testing::WithParamInterface<PassCase> {};

TEST_P(Pass, FiresOnChangeOnly) {
  const PassCase& c = GetParam();
  if (!c.last_run.empty()) AddSegment(c.last_run);
  ASSERT_TRUE(processor_->WarmUp().has_value());
  // Without a last run, the segment is stored only after WarmUp, so warm-up saw no state for it.
  if (c.last_run.empty()) AddSegment(c.stored_at_pass);
  storage_->SetSegmentState(kSegment, c.stored_at_pass);
  types::Command command = CommandOn(On("segment", kSegment, "alarm"));
  command.Enabled = c.enabled;
  storage_->AddCommand(command);
  for (const auto& state : c.events) processor_->ProcessEvent(*SegmentEventFor(kSegment, state));

  processor_->ProcessActionsNoEvents();

  EXPECT_EQ(Performed(), c.performed);
  EXPECT_TRUE(logs_->Has(log::Level::kWarn, c.outcome));
}

// Only a state that differs from the last run fires. Alarm after alarm, or alarm and back to
// normal, is no change even with events. An error state is news but fails the alarm condition. The
// last argument names each instance after its case.
INSTANTIATE_TEST_SUITE_P(
    Rules, Pass,
    ::testing::Values(
        PassCase{"fires_on_change", "normal", {"alarm"}, "alarm", true, 1, "action performed"},
        PassCase{"same_state_again_is_no_change",
                 "alarm",
                 {"alarm"},
                 "alarm",
                 true,
                 0,
                 "skipping actions - no changes"},
        PassCase{"alarm_and_back_is_no_change",
                 "normal",
                 {"alarm", "normal"},
                 "normal",
                 true,
                 0,
                 "skipping actions - no changes"},
        PassCase{"disabled_command", "normal", {"alarm"}, "alarm", false, 0, "command is disabled"},
        PassCase{
            "condition_not_holding", "normal", {"error"}, "error", true, 0, "actions processed"},
        PassCase{"no_last_run_counts_every_current_state",
                 "",
                 {"alarm"},
                 "alarm",
                 true,
                 1,
                 "actions processed"}),
    [](const auto& info) { return info.param.name; });

TEST_F(ActionsProcessorTest, DoesNotRepeatWithoutNewEvents) {
  AddSegment("normal");
  ASSERT_TRUE(processor_->WarmUp().has_value());
  storage_->AddCommand(CommandOn(On("segment", kSegment, "alarm")));
  storage_->SetSegmentState(kSegment, "alarm");
  processor_->ProcessEvent(*SegmentEventFor(kSegment, "alarm"));

  // The first pass acts once and logs one trying command entry with the processor, the command
  // name and the rendered expressions.
  processor_->ProcessActionsNoEvents();
  ASSERT_EQ(Performed(), 1u);
  auto tried = logs_->With("trying command");
  ASSERT_EQ(tried.size(), 1u);
  EXPECT_EQ(tried[0].Field("processor"), "actions");
  EXPECT_EQ(tried[0].Field("name"), "siren");
  EXPECT_EQ(tried[0].Field("expressions"),
            " ( (object_type==segment and object_id==3 and state==alarm))");

  // With no event since the last pass, the pass stops early. A repeated alarm event is news again,
  // but the last run now holds alarm, so there is no change and the count stays 1.
  processor_->ProcessActionsNoEvents();
  EXPECT_TRUE(logs_->Has(log::Level::kWarn, "skipping actions - no new events received"));
  processor_->ProcessEvent(*SegmentEventFor(kSegment, "alarm"));
  processor_->ProcessActionsNoEvents();
  EXPECT_TRUE(logs_->Has(log::Level::kWarn, "skipping actions - no changes"));
  EXPECT_EQ(Performed(), 1u);
}

// The segment pass stores a segment's new state and publishes its event; the listener may
// note that event only after a rule pass has already run on other news. The late event must
// still count as the change it is.
TEST_F(ActionsProcessorTest, EventArrivingAfterItsStoredStateStillFires) {
  AddSegment("normal");
  storage_->AddDevice({.id = 5, .state = "normal"});
  ASSERT_TRUE(processor_->WarmUp().has_value());
  storage_->AddCommand(CommandOn(On("segment", kSegment, "alarm")));

  storage_->SetState(5, "alarm");
  storage_->SetSegmentState(kSegment, "alarm");
  processor_->ProcessEvent(*types::NewStateEvent(5, "alarm", "device_alarm", std::nullopt));
  // The device event is news, but the command names only the segment, so it is skipped even though
  // storage already holds the segment in alarm.
  processor_->ProcessActionsNoEvents();
  EXPECT_EQ(Performed(), 0u);
  EXPECT_TRUE(logs_->Has(log::Level::kWarn, "skipping command - no object changes found"));

  // Once the segment's own event arrives, the same stored state counts as a change and the relay
  // fires.
  processor_->ProcessEvent(*SegmentEventFor(kSegment, "alarm"));
  processor_->ProcessActionsNoEvents();
  EXPECT_EQ(Performed(), 1u);
}

// A device stored after the warm-up has no last-run state. Its first change must count: the
// rules that name it fire on its first alarm, whether or not an earlier event ("normal" from its
// first poll) came before.
TEST_F(ActionsProcessorTest, DeviceAddedAfterWarmUpFiresOnItsFirstChange) {
  const std::vector<std::vector<std::string>> histories{{"alarm"}, {"normal", "alarm"}};
  for (const auto& history : histories) {
    SCOPED_TRACE(history.size());
    auto storage = std::make_shared<FakeStorage>();
    auto relay = storage->AddDevice({.id = kRelay, .actionable = true});
    auto processor = New(nullptr, storage, CaptureLogger(logs_));
    ASSERT_TRUE(processor->WarmUp().has_value());
    storage->AddCommand(CommandOn(On("device", 5, "alarm")));
    storage->AddDevice({.id = 5});

    // One event and one pass per step. In the second history the normal step fails the alarm
    // condition and the alarm step must still fire, so each history ends with exactly one action.
    for (const auto& state : history) {
      storage->SetState(5, state);
      processor->ProcessEvent(*types::NewStateEvent(5, state, "", std::nullopt));
      processor->ProcessActionsNoEvents();
    }
    EXPECT_EQ(relay->Actions().size(), 1u);
  }
}

TEST_F(ActionsProcessorTest, PlanObjectHasNewsButNeverHolds) {
  AddSegment("normal");
  ASSERT_TRUE(processor_->WarmUp().has_value());
  storage_->AddCommand(CommandOn(On("plan", 1, "alarm")));
  storage_->SetSegmentState(kSegment, "alarm");
  processor_->ProcessEvent(*SegmentEventFor(kSegment, "alarm"));

  // The segment event is news for the plan command, which is tried rather than skipped; its
  // condition never holds, so no action runs.
  processor_->ProcessActionsNoEvents();

  EXPECT_EQ(logs_->Count("trying command"), 1u);
  EXPECT_EQ(logs_->Count("skipping command - no object changes found"), 0u);
  EXPECT_EQ(Performed(), 0u);
  EXPECT_TRUE(logs_->Has(log::Level::kWarn, "actions processed"));
}

TEST_F(ActionsProcessorTest, CommandWithoutNewsForItsObjectsIsSkipped) {
  AddSegment("normal");
  storage_->AddDevice({.id = 5, .state = "alarm"});
  ASSERT_TRUE(processor_->WarmUp().has_value());
  storage_->AddCommand(CommandOn(On("device", 5, "alarm")));
  storage_->SetSegmentState(kSegment, "alarm");
  processor_->ProcessEvent(*SegmentEventFor(kSegment, "alarm"));

  // Device 5 was already in alarm at warm-up and gets no event, so only the segment has news and
  // the command that names the device is skipped.
  processor_->ProcessActionsNoEvents();

  EXPECT_TRUE(logs_->Has(log::Level::kWarn, "skipping command - no object changes found"));
  EXPECT_EQ(Performed(), 0u);
}

TEST_F(ActionsProcessorTest, FailedActionDoesNotStopTheNextOnes) {
  AddSegment("normal");
  storage_->AddDevice({.id = 8});
  storage_->AddDevice({.id = 9, .actionable = true})->action_result = Fail("relay stuck");
  ASSERT_TRUE(processor_->WarmUp().has_value());
  // Actions in order: device 8 exists but is not actionable, device 99 is not stored, device 9
  // fails with its set result, and the relay succeeds. Each failure is logged and the loop goes
  // on.
  storage_->AddCommand(
      CommandOn(On("segment", kSegment, "alarm"),
                {{8, "relay_on"}, {99, "relay_on"}, {9, "relay_on"}, {kRelay, "relay_on"}}));
  storage_->SetSegmentState(kSegment, "alarm");
  processor_->ProcessEvent(*SegmentEventFor(kSegment, "alarm"));

  processor_->ProcessActionsNoEvents();

  auto failed = logs_->With("unable to perform action");
  // Two entries carry unable to perform action, in action order; the missing device 99 is logged
  // under its own message instead.
  ASSERT_EQ(failed.size(), 2u);
  EXPECT_EQ(failed[0].level, log::Level::kError);
  EXPECT_EQ(failed[0].Field("error"), "device doesn't support actions");
  EXPECT_EQ(failed[1].Field("error"), "relay stuck");
  EXPECT_EQ(logs_->Count("unable to get device from storage"), 1u);
  EXPECT_EQ(Performed(), 1u);
  EXPECT_EQ(logs_->Count("action performed"), 1u);
}

TEST_F(ActionsProcessorTest, NewsWaitForTheFirstCommand) {
  AddSegment("normal");
  ASSERT_TRUE(processor_->WarmUp().has_value());
  storage_->SetSegmentState(kSegment, "alarm");
  processor_->ProcessEvent(*SegmentEventFor(kSegment, "alarm"));

  // With no command the news is kept, so once the command is added the next pass fires without a
  // new event.
  processor_->ProcessActionsNoEvents();
  EXPECT_TRUE(logs_->Has(log::Level::kWarn, "nothing to do with event - no commands"));

  storage_->AddCommand(CommandOn(On("segment", kSegment, "alarm")));
  processor_->ProcessActionsNoEvents();
  EXPECT_EQ(Performed(), 1u);
}

TEST_F(ActionsProcessorTest, UnreadableStatesDiscardTheNews) {
  AddSegment("normal");
  ASSERT_TRUE(processor_->WarmUp().has_value());
  storage_->AddCommand(CommandOn(On("segment", kSegment, "alarm")));
  storage_->SetSegmentState(kSegment, "alarm");
  processor_->ProcessEvent(*SegmentEventFor(kSegment, "alarm"));
  storage_->FailOn("GetDevicesStates", "db gone", 1);

  // The pass fails while reading device states and logs the storage error.
  processor_->ProcessActionsNoEvents();
  auto logged = logs_->With("unable process events");
  ASSERT_EQ(logged.size(), 1u);
  EXPECT_EQ(logged[0].Field("error"), "db gone");

  // The failed pass has used up the news: the next pass finds no new events and nothing is
  // performed.
  processor_->ProcessActionsNoEvents();
  EXPECT_TRUE(logs_->Has(log::Level::kWarn, "skipping actions - no new events received"));
  EXPECT_EQ(Performed(), 0u);
}

TEST_F(ActionsProcessorTest, WarmUpReturnsTheFirstFailure) {
  storage_->FailOn("GetSegmentsStates", "db gone");
  auto st = processor_->WarmUp();
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().Message(), "db gone");
}

TEST_F(ActionsProcessorTest, ListenerNotesEventsFromTheConsumer) {
  storage_->AddDevice({.id = 5, .state = "normal"});
  ASSERT_TRUE(processor_->WarmUp().has_value());
  storage_->AddCommand(CommandOn(On("device", 5, "alarm")));
  storage_->SetState(5, "alarm", true);
  // Listen takes events from the consumer in the background; the event below reaches the processor
  // only that way.
  processor_->Listen();

  auto event = types::NewStateEvent(5, "alarm", "port_alarm", std::nullopt);
  ASSERT_TRUE(consumer_->WriteTo(event));

  // A pass that runs before the listener took the event finds no news and changes nothing.
  EXPECT_TRUE(WaitFor([&] {
    // Passes are repeated because one that runs before the listener took the event has no news;
    // the loop ends once the relay has acted.
    processor_->ProcessActionsNoEvents();
    return Performed() == 1;
  }));
  consumer_->Close();
}

// A pass holds its lock while it calls controllers. The listener must keep emptying the consumer
// meanwhile: a full actions queue holds up the monitoring fan-out, and live events are lost.
TEST_F(ActionsProcessorTest, ListenerKeepsTakingEventsWhileAPassRuns) {
  storage_->AddDevice({.id = 5, .state = "normal"});
  ASSERT_TRUE(processor_->WarmUp().has_value());
  storage_->AddCommand(CommandOn(On("device", 5, "alarm")));
  storage_->SetState(5, "alarm", true);
  relay_->gate = std::make_shared<testing::Gate>();
  processor_->ProcessEvent(*types::NewStateEvent(5, "alarm", "port_alarm", std::nullopt));
  // The pass runs on its own thread and blocks at the gate inside the relay action, still holding
  // its lock.
  std::thread pass([&] { processor_->ProcessActionsNoEvents(); });
  ASSERT_TRUE(WaitFor([&] { return relay_->gate->Arrived() == 1; }));
  processor_->Listen();

  // Twice the consumer's capacity: every write succeeds only if the listener keeps draining the
  // consumer while the pass is blocked.
  for (size_t i = 0; i < 2 * types::EventsConsumer::kConsumerCapacity; ++i) {
    EXPECT_TRUE(consumer_->WriteTo(types::NewStateEvent(5, "normal", "ok", std::nullopt))) << i;
  }
  relay_->gate->Open();
  pass.join();
  EXPECT_EQ(Performed(), 1u);
  // What arrived during the pass is news for the next one.
  storage_->SetState(5, "normal");
  processor_->ProcessActionsNoEvents();
  // The events written during the blocked pass count as news for this pass, which runs to the end
  // and logs the second actions processed entry.
  EXPECT_EQ(logs_->Count("actions processed"), 2u);
  consumer_->Close();
}

}  // namespace
}  // namespace norvane::processors::actions
