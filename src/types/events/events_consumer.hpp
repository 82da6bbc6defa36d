#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "types/events/event.hpp"
#include "util/bounded_queue.hpp"

namespace norvane::types {

/// How a consumer serves a reader that does not wait on its queue.
struct EventsConsumerOptions {
  /// Called after each event is queued, with the consumer's lock held (so never after Close has
  /// returned): it must only hand the news on, for instance post a job, never block.
  std::function<void()> OnQueued;
  /// Once a write has waited kWriteTimeout in vain, later writes drop at once instead of each
  /// waiting again, until the reader has emptied the queue down to half. A reader that stopped
  /// then costs the producers one wait, not one per event.
  bool DropWhileStalled = false;
};

/// A subscriber's bounded event queue. Any number of producers write; exactly one reader, the
/// owner, takes events out. Producers never block long: a full queue drops the event for this
/// consumer only. The owner closes it; the reader then takes what was queued and sees the end.
class EventsConsumer {
 public:
  static constexpr std::size_t kConsumerCapacity = 50;
  static constexpr std::chrono::milliseconds kWriteTimeout{50};

  /// An open consumer with a fresh identifier and an empty queue.
  EventsConsumer();
  explicit EventsConsumer(EventsConsumerOptions options);
  EventsConsumer(const EventsConsumer&) = delete;
  EventsConsumer& operator=(const EventsConsumer&) = delete;

  const std::string& Uid() const { return uid_; }

  /// True when queued. False at once after Close, or after waiting kWriteTimeout for room.
  bool WriteTo(EventPtr event);
  /// Queues the events in order, waiting kWriteTimeout at most for the whole batch (one lock,
  /// one wake-up of the reader); returns how many were queued from the front. The rest, left
  /// in `events`, are missed by this consumer.
  std::size_t WriteAll(std::vector<EventPtr>& events);
  /// Ends the consumer; a second call does nothing. Waits for a write in progress.
  void Close();
  bool Closed() const;

  /// Reader side. Blocks until an event arrives; nullopt once closed and drained.
  std::optional<EventPtr> Receive();
  /// Waits at most `wait`: kOk with `out` set, kTimeout, or kClosed once closed and drained.
  QueueStatus ReceiveFor(EventPtr& out, std::chrono::nanoseconds wait);
  std::optional<EventPtr> TryReceive();
  /// Every queued event at once, waiting at most `wait` for the first: kOk with `out` filled,
  /// kTimeout, or kClosed once closed and drained.
  QueueStatus ReceiveAllFor(std::vector<EventPtr>& out, std::chrono::nanoseconds wait);
  std::size_t Size() const { return queue_.Size(); }

 private:
  /// Notes that the reader took an event.
  void Taken();

  const std::string uid_;
  const EventsConsumerOptions options_;
  std::atomic<bool> stalled_{false};
  // Serialises writers and Close so nothing is written after Close has returned.
  mutable std::mutex mutex_;
  bool closed_ = false;
  BoundedQueue<EventPtr> queue_;
};

using EventsConsumerPtr = std::shared_ptr<EventsConsumer>;

EventsConsumerPtr NewEventsConsumer();
EventsConsumerPtr NewEventsConsumer(EventsConsumerOptions options);

}  // namespace norvane::types
