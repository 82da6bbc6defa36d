#include "types/events/events_consumer.hpp"

#include <atomic>

#include "metrics/metrics.hpp"
#include "util/random.hpp"

namespace norvane::types {
namespace {

// Consumers are removed from producers' lists by their identifier, so it must stay unique even
// in the unlikely case that the random source fails.
std::string NewConsumerUid() {
  if (auto uuid = NewUUID()) return *uuid;
  static std::atomic<uint64_t> fallback{0};
  return "consumer-" + std::to_string(++fallback);
}

}  // namespace

EventsConsumer::EventsConsumer() : EventsConsumer(EventsConsumerOptions{}) {}

EventsConsumer::EventsConsumer(EventsConsumerOptions options)
    : uid_(NewConsumerUid()), options_(std::move(options)), queue_(kConsumerCapacity) {}

bool EventsConsumer::WriteTo(EventPtr event) {
  if (!event) return false;
  std::lock_guard lock(mutex_);
  if (closed_) {
    metrics::EventDropped(metrics::DropReason::kConsumerClosed);
    return false;
  }
  const bool stalled = options_.DropWhileStalled && stalled_.load();
  const auto wait = stalled ? std::chrono::milliseconds(0) : kWriteTimeout;
  const QueueStatus status = queue_.Send(std::move(event), wait);
  if (status == QueueStatus::kTimeout && options_.DropWhileStalled) stalled_.store(true);
  if (status != QueueStatus::kOk) {
    metrics::EventDropped(metrics::DropReason::kConsumerSlow);
    return false;
  }
  if (options_.OnQueued) options_.OnQueued();
  return true;
}

void EventsConsumer::Taken() {
  if (options_.DropWhileStalled && stalled_.load() && queue_.Size() <= kConsumerCapacity / 2) {
    stalled_.store(false);
  }
}

void EventsConsumer::Close() {
  std::lock_guard lock(mutex_);
  if (closed_) return;
  closed_ = true;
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
