/*
 * Exercises the bounded per-consumer event queue. When the queue holds kConsumerCapacity (50)
 * events, a writer waits at most kWriteTimeout and then drops the event, counting each drop in
 * norvane_events_dropped_total under a reason label. Readers take events in arrival order through
 * TryReceive, Receive, ReceiveFor and ReceiveAllFor. Close makes later writes fail at once, while
 * readers still drain what was queued and then see the end of the stream. The tests also cover
 * stalled-reader mode, where only the first write to a full queue waits, and WriteAll, which
 * spends one wait per batch and leaves unwritten events in the caller's vector.
 */
#include "types/events/events_consumer.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <set>
#include <thread>
#include <vector>

#include "metrics/metrics.hpp"
#include "support/metrics_text.hpp"
#include "support/wait.hpp"

namespace norvane::types {
namespace {

using std::chrono::milliseconds;
using std::chrono::steady_clock;

// Reads the current drop counter for one reason from the exposed metrics text, or -1 when no
// sample carries that label, so a missing series never passes for zero.
double Dropped(std::string_view reason) {
  return testing::SampleValue(metrics::Expose(), "norvane_events_dropped_total",
                              "reason=\"" + std::string(reason) + "\"")
      .value_or(-1);
}

EventPtr AnEvent(int64_t id) {
  return NewStateEvent(id, "alarm", "device_alarm", std::nullopt);
}

TEST(EventsConsumer, HoldsFiftyThenDropsAfterTheWriteTimeout) {
  EventsConsumer c;
  for (int i = 0; i < 50; ++i) ASSERT_TRUE(c.WriteTo(AnEvent(i))) << i;

  // The counter is process-wide, so the test checks growth against the value read just before the
  // drop rather than an absolute number.
  const double slow = Dropped("consumer_slow");
  auto start = steady_clock::now();
  EXPECT_FALSE(c.WriteTo(AnEvent(50)));
  auto waited = steady_clock::now() - start;
  EXPECT_EQ(Dropped("consumer_slow"), slow + 1);
  EXPECT_GE(waited, milliseconds(45)) << "a full queue is waited on before dropping";
  EXPECT_LT(waited, milliseconds(2000));
  // The dropped event never entered the queue, so it still holds exactly the first 50.
  EXPECT_EQ(c.Size(), 50u);

  auto first = c.TryReceive();
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(static_cast<const DeviceStateEvent&>(**first).DeviceID, 0) << "first in, first out";
  EXPECT_TRUE(c.WriteTo(AnEvent(51))) << "room again after one was taken";
}

TEST(EventsConsumer, WriteAfterCloseFailsAtOnceAndTheReaderDrains) {
  EventsConsumer c;
  for (int i = 0; i < 50; ++i) ASSERT_TRUE(c.WriteTo(AnEvent(i)));
  // A second Close leaves the consumer closed and does not fail the test.
  c.Close();
  c.Close();
  EXPECT_TRUE(c.Closed());

  const double closed = Dropped("consumer_closed");
  auto start = steady_clock::now();
  EXPECT_FALSE(c.WriteTo(AnEvent(99)));
  EXPECT_LT(steady_clock::now() - start, EventsConsumer::kWriteTimeout)
      << "a closed consumer does not wait for room";
  EXPECT_EQ(Dropped("consumer_closed"), closed + 1);

  int taken = 0;
  // Receive keeps returning queued events after Close, in write order, and yields an empty result
  // only once all 50 are drained.
  while (auto e = c.Receive()) {
    EXPECT_EQ(static_cast<const DeviceStateEvent&>(**e).DeviceID, taken);
    ++taken;
  }
  EXPECT_EQ(taken, 50);
  EventPtr out;
  // With the queue both empty and closed, a timed receive reports kClosed rather than a timeout.
  EXPECT_EQ(c.ReceiveFor(out, milliseconds(1)), QueueStatus::kClosed);
}

TEST(EventsConsumer, CloseWakesAWaitingReader) {
  EventsConsumer c;
  std::atomic<bool> ended{false};
  // After taking the one event the reader blocks in Receive, and only Close can end its loop, so
  // the flag shows that Close wakes a waiting reader.
  std::thread reader([&] {
    while (c.Receive()) {
    }
    ended = true;
  });
  ASSERT_TRUE(c.WriteTo(AnEvent(1)));
  c.Close();
  EXPECT_TRUE(norvane::testing::WaitFor([&] { return ended.load(); }));
  reader.join();
}

TEST(EventsConsumer, NothingIsQueuedOnceCloseHasReturned) {
  auto c = NewEventsConsumer();
  std::atomic<int> accepted{0};
  std::atomic<bool> stop{false};
  std::vector<std::thread> producers;
  // Three producers write as fast as they can while the main thread drains, so Close lands in the
  // middle of concurrent writes.
  for (int p = 0; p < 3; ++p) {
    producers.emplace_back([&] {
      while (!stop) {
        if (c->WriteTo(AnEvent(1))) ++accepted;
      }
    });
  }
  int received = 0;
  // More than 100 received events show that the producers are running before Close is called.
  ASSERT_TRUE(norvane::testing::WaitFor([&] {
    while (c->TryReceive()) ++received;
    return received > 100;
  }));
  c->Close();
  // Sampled right after Close returns. Each of the three producers may still complete one write
  // that had already passed the closed check, hence the allowance of 3 below.
  int accepted_at_close = accepted.load();
  while (c->Receive()) ++received;
  stop = true;
  for (auto& t : producers) t.join();
  EXPECT_EQ(received, accepted.load()) << "every accepted event reaches the reader";
  EXPECT_LE(accepted.load(), accepted_at_close + 3)
      << "at most the writes already past the check when Close began";
  EXPECT_FALSE(c->WriteTo(AnEvent(2)));
}

// A reader that stopped costs the producers one wait, not one per event, and waits come back
// once it has caught up.
TEST(EventsConsumer, AStalledReaderIsWaitedForOnce) {
  std::atomic<int> queued{0};
  // OnQueued counts the writes that were actually enqueued, and DropWhileStalled enables waiting
  // only once per stall.
  EventsConsumer c({.OnQueued = [&] { ++queued; }, .DropWhileStalled = true});
  for (int i = 0; i < 50; ++i) ASSERT_TRUE(c.WriteTo(AnEvent(i)));
  EXPECT_EQ(queued.load(), 50);

  auto timed = [&](int id) {
    auto start = steady_clock::now();
    bool ok = c.WriteTo(AnEvent(id));
    return std::pair{ok, steady_clock::now() - start};
  };
  // The first write to the full queue waits out the timeout and marks the reader stalled; the next
  // five are then dropped without waiting.
  auto [first_ok, first_wait] = timed(50);
  EXPECT_FALSE(first_ok);
  EXPECT_GE(first_wait, milliseconds(45));
  for (int i = 0; i < 5; ++i) {
    auto [ok, wait] = timed(51 + i);
    EXPECT_FALSE(ok);
    EXPECT_LT(wait, milliseconds(25)) << "dropped at once while the reader is stalled";
  }

  // Taking one frees a place but the reader is still far behind: no waiting yet.
  ASSERT_TRUE(c.TryReceive());
  // Takes the place freed by the receive, bringing OnQueued to 51. The queue is full again, and
  // the following write is dropped at once.
  EXPECT_TRUE(c.WriteTo(AnEvent(60)));
  EXPECT_LT(timed(61).second, milliseconds(25));

  // Caught up to half: a full queue is waited on again.
  while (c.Size() > EventsConsumer::kConsumerCapacity / 2) ASSERT_TRUE(c.TryReceive());
  while (c.Size() < EventsConsumer::kConsumerCapacity) ASSERT_TRUE(c.WriteTo(AnEvent(70)));
  // Draining to 25 and refilling takes 25 writes, so OnQueued reaches 51 + 25 = 76. Because the
  // reader has caught up to half, a write to the full queue waits again.
  EXPECT_GE(timed(71).second, milliseconds(45));
  EXPECT_EQ(queued.load(), 51 + 25);

  c.Close();
  EXPECT_FALSE(c.WriteTo(AnEvent(80)));
  EXPECT_EQ(queued.load(), 51 + 25) << "nothing is announced after Close";
}

// The fan-out writes what it took from its queue as one batch: a full consumer costs the batch
// one bounded wait, not one per event, and room that a reader makes meanwhile is used.
TEST(EventsConsumer, BatchWaitsOnceAndKeepsItsOrder) {
  // With 45 of 50 places taken, a batch of 10 (ids 45..54) queues 5, waits once, and counts the
  // other 5 as slow drops.
  EventsConsumer stalled;
  for (int i = 0; i < 45; ++i) ASSERT_TRUE(stalled.WriteTo(AnEvent(i)));
  std::vector<EventPtr> batch;
  for (int i = 45; i < 55; ++i) batch.push_back(AnEvent(i));
  const double slow = Dropped("consumer_slow");
  auto start = steady_clock::now();
  EXPECT_EQ(stalled.WriteAll(batch), 5u);
  auto waited = steady_clock::now() - start;
  EXPECT_GE(waited, milliseconds(45));
  EXPECT_LT(waited, milliseconds(200)) << "one wait for the batch, not one per missed event";
  ASSERT_EQ(batch.size(), 5u) << "the missed events stay with the caller";
  EXPECT_EQ(static_cast<const DeviceStateEvent&>(*batch[0]).DeviceID, 50);
  EXPECT_EQ(Dropped("consumer_slow"), slow + 5);

  EventsConsumer read;
  std::vector<int64_t> seen;
  // Each ReceiveAllFor call takes everything currently queued. The loop ends once it reports
  // anything but kOk after Close.
  std::thread reader([&] {
    std::vector<EventPtr> got;
    while (read.ReceiveAllFor(got, std::chrono::seconds(10)) == QueueStatus::kOk) {
      for (const auto& e : got) seen.push_back(static_cast<const DeviceStateEvent&>(*e).DeviceID);
    }
  });
  std::vector<EventPtr> large;
  // Three times the capacity makes WriteAll wait on the reader repeatedly; all 150 events must
  // still arrive in order.
  for (int i = 0; i < 3 * static_cast<int>(EventsConsumer::kConsumerCapacity); ++i) {
    large.push_back(AnEvent(i));
  }
  EXPECT_EQ(read.WriteAll(large), 3 * EventsConsumer::kConsumerCapacity);
  read.Close();
  reader.join();
  ASSERT_EQ(seen.size(), 3 * EventsConsumer::kConsumerCapacity);
  for (size_t i = 0; i < seen.size(); ++i) ASSERT_EQ(seen[i], static_cast<int64_t>(i));

  std::vector<EventPtr> late{AnEvent(1)};
  EXPECT_EQ(read.WriteAll(late), 0u) << "nothing is queued after Close";
}

// 36 characters is the length of the hyphenated textual UUID form, and 200 fresh consumers must
// never share one.
TEST(EventsConsumer, IdentifiersAreUniqueUuids) {
  std::set<std::string> seen;
  for (int i = 0; i < 200; ++i) {
    auto c = NewEventsConsumer();
    EXPECT_EQ(c->Uid().size(), 36u);
    EXPECT_TRUE(seen.insert(c->Uid()).second);
  }
}

TEST(EventsConsumer, RefusesAnEmptyEvent) {
  EventsConsumer c;
  // A null event is refused and Size stays 0.
  EXPECT_FALSE(c.WriteTo(nullptr));
  EXPECT_EQ(c.Size(), 0u);
}

}  // namespace
}  // namespace norvane::types
