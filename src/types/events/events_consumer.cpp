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

EventsConsumer::EventsConsumer() : uid_(NewConsumerUid()), queue_(kConsumerCapacity) {}

bool EventsConsumer::WriteTo(EventPtr event) {
  if (!event) return false;
  std::lock_guard lock(mutex_);
  if (closed_) {
    metrics::EventDropped(metrics::DropReason::kConsumerClosed);
    return false;
  }
  if (queue_.Send(std::move(event), kWriteTimeout) == QueueStatus::kOk) return true;
  metrics::EventDropped(metrics::DropReason::kConsumerSlow);
  return false;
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
  return queue_.Receive();
}

QueueStatus EventsConsumer::ReceiveFor(EventPtr& out, std::chrono::nanoseconds wait) {
  return queue_.ReceiveFor(out, wait);
}

std::optional<EventPtr> EventsConsumer::TryReceive() {
  return queue_.TryReceive();
}

EventsConsumerPtr NewEventsConsumer() {
  return std::make_shared<EventsConsumer>();
}

}  // namespace norvane::types
