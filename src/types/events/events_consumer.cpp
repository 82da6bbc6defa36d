/*
 * Implements a bounded per-subscriber event queue. Producers go through WriteTo or WriteAll under
 * the mutex, so a write and Close never interleave, while the reader takes events through the
 * Receive family without that lock. With DropWhileStalled, a write that times out sets stalled_
 * and later writes use a zero wait; each successful take calls Taken, which clears the flag once
 * the queue is at half capacity or less. Each event refused while closed or full is counted
 * through metrics::EventDropped.
 */
#include "types/events/events_consumer.hpp"

#include <atomic>

#include "metrics/metrics.hpp"
#include "util/random.hpp"

namespace norvane::types {
namespace {

// Consumers are removed from producers' lists by their identifier, so it must stay unique even
// in the unlikely case that the random source fails.
std::string NewConsumerUid() {
  // The counter is static and atomic, so fallback identifiers from concurrent constructions still
  // differ: "consumer-1", "consumer-2", and so on.
  if (auto uuid = NewUUID()) return *uuid;
  static std::atomic<uint64_t> fallback{0};
  return "consumer-" + std::to_string(++fallback);
}

}  // namespace

EventsConsumer::EventsConsumer() : EventsConsumer(EventsConsumerOptions{}) {}

EventsConsumer::EventsConsumer(EventsConsumerOptions options)
    : uid_(NewConsumerUid()), options_(std::move(options)), queue_(kConsumerCapacity) {}

// A null event is refused before the lock is taken and is not counted as dropped.
bool EventsConsumer::WriteTo(EventPtr event) {
  if (!event) return false;
  std::lock_guard lock(mutex_);
  if (closed_) {
    metrics::EventDropped(metrics::DropReason::kConsumerClosed);
    return false;
  }
  // Example with DropWhileStalled: the first write to a full queue waits 50 ms and times out,
  // which sets stalled_. Later writes then get a zero wait and drop at once until Taken clears the
  // flag.
  const bool stalled = options_.DropWhileStalled && stalled_.load();
  const auto wait = stalled ? std::chrono::milliseconds(0) : kWriteTimeout;
  const QueueStatus status = queue_.Send(std::move(event), wait);
  // Only a timeout marks the consumer stalled; other failures drop the event without setting the
  // flag.
  if (status == QueueStatus::kTimeout && options_.DropWhileStalled) stalled_.store(true);
  if (status != QueueStatus::kOk) {
    metrics::EventDropped(metrics::DropReason::kConsumerSlow);
    return false;
  }
  // OnQueued runs while mutex_ is still held, which is why Close cannot return while it is
  // running.
  if (options_.OnQueued) options_.OnQueued();
  return true;
}

// Nulls are erased first, so both offered and the returned count cover real events only.
std::size_t EventsConsumer::WriteAll(std::vector<EventPtr>& events) {
  std::erase(events, nullptr);
  if (events.empty()) return 0;
  std::lock_guard lock(mutex_);
  const std::size_t offered = events.size();
  auto dropped = [&](metrics::DropReason reason) {
    // After SendAll the vector holds only the unsent rest, so this counts exactly the losses; when
    // the consumer is closed it counts the whole batch.
    for (std::size_t i = 0; i < events.size(); ++i) metrics::EventDropped(reason);
  };
  if (closed_) {
    dropped(metrics::DropReason::kConsumerClosed);
    return 0;
  }
  const bool stalled = options_.DropWhileStalled && stalled_.load();
  const auto wait = stalled ? std::chrono::milliseconds(0) : kWriteTimeout;
  // One deadline covers the whole batch. For example, if room for only 4 of 10 events appears
  // before it passes, 4 is returned and 6 are counted as slow drops.
  const std::size_t queued = queue_.SendAll(events, std::chrono::steady_clock::now() + wait);
  if (queued < offered) {
    if (options_.DropWhileStalled) stalled_.store(true);
    dropped(metrics::DropReason::kConsumerSlow);
  }
  // OnQueued fires once per batch, not once per event.
  if (queued > 0 && options_.OnQueued) options_.OnQueued();
  return queued;
}

QueueStatus EventsConsumer::ReceiveAllFor(std::vector<EventPtr>& out,
                                          std::chrono::nanoseconds wait) {
  const QueueStatus status = queue_.ReceiveAllFor(out, wait);
  if (status == QueueStatus::kOk) Taken();
  return status;
}

void EventsConsumer::Taken() {
  // With a capacity of 50 the threshold is 25: the flag clears once 25 or fewer events remain
  // after a take.
  if (options_.DropWhileStalled && stalled_.load() && queue_.Size() <= kConsumerCapacity / 2) {
    stalled_.store(false);
  }
}

void EventsConsumer::Close() {
  std::lock_guard lock(mutex_);
  if (closed_) return;
  closed_ = true;
  // Closing the queue lets the reader drain what is left before it sees the end.
  queue_.Close();
}

bool EventsConsumer::Closed() const {
  std::lock_guard lock(mutex_);
  return closed_;
}

std::optional<EventPtr> EventsConsumer::Receive() {
  auto event = queue_.Receive();
  if (event) Taken();
  return event;
}

QueueStatus EventsConsumer::ReceiveFor(EventPtr& out, std::chrono::nanoseconds wait) {
  const QueueStatus status = queue_.ReceiveFor(out, wait);
  if (status == QueueStatus::kOk) Taken();
  return status;
}

std::optional<EventPtr> EventsConsumer::TryReceive() {
  auto event = queue_.TryReceive();
  if (event) Taken();
  return event;
}

EventsConsumerPtr NewEventsConsumer() {
  return std::make_shared<EventsConsumer>();
}

EventsConsumerPtr NewEventsConsumer(EventsConsumerOptions options) {
  return std::make_shared<EventsConsumer>(std::move(options));
}

}  // namespace norvane::types
