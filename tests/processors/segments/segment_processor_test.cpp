/*
 * Tests SegmentProcessor against a FakeStorage that each test fills with devices and segments.
 * Each test runs UpdateSegmentsState or UpdateSegment, then checks the stored segment state, the
 * recorded segment events, the captured log lines and what reaches the registered event consumers.
 * A parameterized suite pins down how a segment's state is picked from its members' states. The
 * other tests cover a failed store, an unreadable device, a stale edited record, full and removed
 * consumers, an unreadable segment list and reading device states once per pass. A consumer sees
 * an event only if it was added before the pass ran.
 */
#include "processors/segments/segment_processor.hpp"

#include <gtest/gtest.h>

#include "processors/fakes.hpp"
#include "support/capture_sink.hpp"

namespace norvane::processors::segments {
namespace {

using norvane::testing::CaptureLogger;
using norvane::testing::CaptureSink;
using testing::FakeStorage;

// Every fixture segment uses this id; StoredState and the event checks read it back.
constexpr int64_t kSegment = 5;

class SegmentProcessorTest : public ::testing::Test {
 protected:
  // Stores the one segment the parameterized cases use; its name "Floor 1" is what each event's
  // SegmentName is compared with.
  void AddSegment(types::SegmentState state, std::vector<int64_t> members) {
    types::Segment s;
    s.ID = kSegment;
    s.Name = "Floor 1";
    s.State = std::move(state);
    s.DeviceIDs = std::move(members);
    storage_->AddSegment(std::move(s));
  }

  // Dereferences SegmentOf without a check, so it is valid only after a segment with kSegment was
  // added.
  types::SegmentState StoredState() { return storage_->SegmentOf(kSegment)->State; }

  std::shared_ptr<FakeStorage> storage_ = std::make_shared<FakeStorage>();
  std::shared_ptr<CaptureSink> logs_ = std::make_shared<CaptureSink>();
  // Built over the same storage and log sink the assertions inspect.
  std::shared_ptr<SegmentProcessor> processor_ = New(storage_, CaptureLogger(logs_), nullptr);
  types::EventsConsumerPtr consumer_ = types::NewEventsConsumer();
};

// The event a case must produce: its state, its message, and the member id whose device address it
// must carry, or nullopt when it must carry no device parameters.
struct Expected {
  std::string state;
  std::string message;
  std::optional<int64_t> decisive;
};

struct SegmentCase {
  std::string name;
  // Member ids are 10, 11, ... in this order; an empty state means the member has none stored.
  std::vector<std::string> members;
  std::string stored;
  // nullopt means the stored state already matches the computed one, so the pass must write,
  // record and publish nothing.
  std::optional<Expected> expected;
};
// Prints only the case name so a failing case is reported by its rule.
void PrintTo(const SegmentCase& c, std::ostream* os) {
  *os << c.name;
}

class SegmentRule : public SegmentProcessorTest,
                    public ::testing::WithParamInterface<SegmentCase> {};

TEST_P(SegmentRule, FollowsTheDecisiveMember) {
  const SegmentCase& c = GetParam();
  std::vector<int64_t> ids;
  // Member i gets id 10 + i, so {"normal", "alarm"} yields ids 10 and 11, and the alarm member 11
  // is the one expected to decide.
  for (size_t i = 0; i < c.members.size(); ++i) {
    const int64_t id = 10 + static_cast<int64_t>(i);
    ids.push_back(id);
    // An empty state keeps the id in the segment's DeviceIDs but adds no device, so the member has
    // no stored state.
    if (!c.members[i].empty()) storage_->AddDevice({.id = id, .state = c.members[i]});
  }
  AddSegment(c.stored, ids);
  processor_->AddConsumer(consumer_);

  processor_->UpdateSegmentsState();

  auto events = storage_->SegmentEvents();
  if (!c.expected) {
    EXPECT_TRUE(events.empty());
    EXPECT_EQ(storage_->Calls("UpdateSegmentState"), 0);
    EXPECT_EQ(consumer_->Size(), 0u);
    EXPECT_TRUE(logs_->Has(log::Level::kDebug, "Skipping segment event - already processed"));
    return;
  }
  ASSERT_EQ(events.size(), 1u);
  const auto& event = *events[0];
  EXPECT_EQ(event.SegmentID, kSegment);
  EXPECT_EQ(event.SegmentName, "Floor 1");
  EXPECT_EQ(event.State, c.expected->state);
  EXPECT_EQ(event.Message, c.expected->message);
  if (c.expected->decisive) {
    ASSERT_TRUE(event.DeviceParameters.has_value());
    // The expected address is "addr-" plus the deciding member's id, so case 11 expects "addr-11".
    EXPECT_EQ(event.DeviceParameters->DeviceAddr, "addr-" + std::to_string(*c.expected->decisive));
  } else {
    EXPECT_FALSE(event.DeviceParameters.has_value());
  }
  EXPECT_EQ(StoredState(), c.expected->state);
  EXPECT_TRUE(logs_->Has(log::Level::kWarn, "segment state changed"));

  // Consumers get a separate object with the same UUID, state and message, but with the segment
  // name and device parameters left empty.
  auto published = consumer_->TryReceive();
  ASSERT_TRUE(published.has_value());
  auto* copy = dynamic_cast<const types::SegmentEvent*>(published->get());
  ASSERT_NE(copy, nullptr);
  EXPECT_NE(copy, &event);
  EXPECT_EQ(copy->UUID, event.UUID);
  EXPECT_EQ(copy->State, event.State);
  EXPECT_EQ(copy->Message, event.Message);
  EXPECT_TRUE(copy->SegmentName.empty());
  EXPECT_FALSE(copy->DeviceParameters.has_value());
}

// Read together, the cases fix the ranking: missed beats alarm, alarm and error beat normal, and
// normal beats service_mode. Between equal states the earlier member decides. With no members, or
// only unknown, unlisted or unstored states, the segment becomes "unknown" and the event has no
// device.
INSTANTIATE_TEST_SUITE_P(
    Rules, SegmentRule,
    ::testing::Values(SegmentCase{"alarm_member_decides",
                                  {"normal", "alarm"},
                                  "normal",
                                  Expected{"alarm", "segment_alarm_mode", 11}},
                      SegmentCase{"missed_beats_alarm",
                                  {"alarm", "missed"},
                                  "normal",
                                  Expected{"alarm", "segment_alarm_mode", 11}},
                      SegmentCase{"normal_beats_service_mode",
                                  {"service_mode", "normal"},
                                  "unknown",
                                  Expected{"normal", "segment_normal_state", 11}},
                      SegmentCase{"first_of_equal_members_decides",
                                  {"alarm", "alarm"},
                                  "normal",
                                  Expected{"alarm", "segment_alarm_mode", 10}},
                      SegmentCase{"error_member",
                                  {"error", "normal"},
                                  "normal",
                                  Expected{"error", "segment_error_state", 10}},
                      SegmentCase{"no_members_is_unknown",
                                  {},
                                  "normal",
                                  Expected{"unknown", "Unknown state", std::nullopt}},
                      SegmentCase{"unknown_and_foreign_states_never_decide",
                                  {"unknown", "tampered", ""},
                                  "normal",
                                  Expected{"unknown", "Unknown state", std::nullopt}},
                      SegmentCase{"already_in_state", {"normal"}, "normal", std::nullopt}),
    [](const auto& info) { return info.param.name; });

// A store failure must not half-apply the change: the state stays "normal" and nothing is
// published, so the next pass sees the same difference and records it.
TEST_F(SegmentProcessorTest, FailedStoreLeavesTheStateForTheNextPass) {
  storage_->AddDevice({.id = 10, .state = "alarm"});
  AddSegment("normal", {10});
  processor_->AddConsumer(consumer_);
  // The trailing 1 fails only the first UpdateSegmentState call, which lets the second pass
  // succeed.
  storage_->FailOn("UpdateSegmentState", "boom", 1);

  processor_->UpdateSegmentsState();
  auto logged = logs_->With("Unable store segment event");
  ASSERT_EQ(logged.size(), 1u);
  EXPECT_EQ(logged[0].level, log::Level::kError);
  EXPECT_EQ(logged[0].Field("error"), "boom");
  EXPECT_EQ(logged[0].Field("type"), "Segment state");
  EXPECT_EQ(StoredState(), "normal");
  EXPECT_EQ(consumer_->Size(), 0u);

  processor_->UpdateSegmentsState();
  EXPECT_EQ(StoredState(), "alarm");
  EXPECT_EQ(consumer_->Size(), 1u);
}

// Every GetDevice call fails here; the change is still stored and recorded, only without device
// parameters.
TEST_F(SegmentProcessorTest, UnreadableDecisiveDeviceStillRecordsTheChange) {
  storage_->AddDevice({.id = 10, .state = "alarm"});
  AddSegment("normal", {10});
  storage_->FailOn("GetDevice", "timeout");

  processor_->UpdateSegmentsState();

  auto logged = logs_->With("unable to get device after segment state change");
  ASSERT_EQ(logged.size(), 1u);
  EXPECT_EQ(logged[0].Field("device_id"), "10");
  ASSERT_EQ(storage_->SegmentEvents().size(), 1u);
  EXPECT_FALSE(storage_->SegmentEvents()[0]->DeviceParameters.has_value());
  EXPECT_EQ(StoredState(), "alarm");
}

// The copy is taken before the pass, so it still says "normal"; UpdateSegment must notice the
// stored change instead of recording it again, and must refresh the copy's State.
TEST_F(SegmentProcessorTest, StaleRecordFromAnEditIsNotRecordedTwice) {
  storage_->AddDevice({.id = 10, .state = "alarm"});
  AddSegment("normal", {10});
  types::Segment edited = *storage_->SegmentOf(kSegment);

  processor_->UpdateSegmentsState();
  processor_->UpdateSegment(edited);

  EXPECT_EQ(storage_->SegmentEvents().size(), 1u);
  EXPECT_EQ(edited.State, "alarm");
}

// UpdateSegment recomputes the state from the members and writes it both into the passed record
// and into storage.
TEST_F(SegmentProcessorTest, UpdateSegmentWritesTheNewStateBack) {
  storage_->AddDevice({.id = 10, .state = "error"});
  AddSegment("normal", {10});
  types::Segment edited = *storage_->SegmentOf(kSegment);

  processor_->UpdateSegment(edited);

  EXPECT_EQ(edited.State, "error");
  EXPECT_EQ(StoredState(), "error");
}

TEST_F(SegmentProcessorTest, StalledConsumerMissesTheEventOthersGetIt) {
  storage_->AddDevice({.id = 10, .state = "alarm"});
  AddSegment("normal", {10});
  auto stalled = types::NewEventsConsumer();
  // Filling the consumer to capacity makes its next write fail, which the processor logs once as
  // busy or closed and then skips.
  for (size_t i = 0; i < types::EventsConsumer::kConsumerCapacity; ++i) {
    ASSERT_TRUE(stalled->WriteTo(std::make_shared<types::SegmentEvent>()));
  }
  auto removed = types::NewEventsConsumer();
  processor_->AddConsumer(stalled);
  processor_->AddConsumer(removed);
  processor_->AddConsumer(consumer_);
  // A removed consumer gets nothing, while later consumers in the list still receive the event.
  processor_->RemoveConsumer(removed->Uid());

  processor_->UpdateSegmentsState();

  EXPECT_EQ(consumer_->Size(), 1u);
  EXPECT_EQ(removed->Size(), 0u);
  auto busy = logs_->With("Consumer is busy or closed");
  ASSERT_EQ(busy.size(), 1u);
  EXPECT_EQ(busy[0].level, log::Level::kWarn);
  EXPECT_EQ(busy[0].Field("consumer"), stalled->Uid());

  // Closing the processor must not close the consumers it was handed.
  processor_->Close();
  EXPECT_FALSE(consumer_->Closed());
}

// With no segment list the pass stops after one error log and processes nothing.
TEST_F(SegmentProcessorTest, UnreadableSegmentListEndsThePass) {
  storage_->FailOn("GetSegments", "db gone");
  processor_->UpdateSegmentsState();
  auto logged = logs_->With("unable to get segments to process update");
  ASSERT_EQ(logged.size(), 1u);
  EXPECT_EQ(logged[0].Field("error"), "db gone");
}

// The states of all devices are read once per pass, not once per segment: the pass runs in every
// monitoring cycle and its length adds to every device's poll period.
TEST_F(SegmentProcessorTest, OnePassReadsTheDeviceStatesOnce) {
  storage_->AddDevice({.id = 10, .state = "alarm"});
  storage_->AddDevice({.id = 11, .state = "normal"});
  for (int64_t id = 1; id <= 3; ++id) {
    types::Segment s;
    s.ID = id;
    s.Name = "Floor " + std::to_string(id);
    s.State = "unknown";
    s.DeviceIDs = {id == 1 ? 10 : 11};
    storage_->AddSegment(std::move(s));
  }

  // Fails the single read of device states; all three segments log the same error, yet storage was
  // asked only once.
  storage_->FailOn("GetDevicesStates", "db gone", 1);
  processor_->UpdateSegmentsState();
  EXPECT_EQ(storage_->Calls("GetDevicesStates"), 1);
  auto logged = logs_->With("unable to get devices states");
  ASSERT_EQ(logged.size(), 3u) << "each segment says why it was left as it was";
  EXPECT_EQ(logged[0].Field("error"), "db gone");
  // After the failure the states stay unknown. On the next pass, segment 1 (device 10, alarm)
  // becomes alarm and segments 2 and 3 (device 11) become normal.
  EXPECT_EQ(storage_->SegmentOf(1)->State, "unknown");

  processor_->UpdateSegmentsState();
  EXPECT_EQ(storage_->Calls("GetDevicesStates"), 2);
  EXPECT_EQ(storage_->SegmentOf(1)->State, "alarm");
  EXPECT_EQ(storage_->SegmentOf(2)->State, "normal");
  EXPECT_EQ(storage_->SegmentOf(3)->State, "normal");
}

}  // namespace
}  // namespace norvane::processors::segments
