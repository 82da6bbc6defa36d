#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <optional>
#include <vector>

namespace norvane {

enum class QueueStatus { kOk, kTimeout, kClosed };

/// A bounded multi-producer queue with timed sends, for hand-overs that must never block a
/// producer for long. After Close() no send succeeds; readers still drain what was queued and
/// then see the end.
template <class T>
class BoundedQueue {
 public:
  /// A capacity below 1 is taken as 1: a hand-over always has room for one item.
  explicit BoundedQueue(std::size_t capacity) : capacity_(capacity == 0 ? 1 : capacity) {}

  BoundedQueue(const BoundedQueue&) = delete;
  BoundedQueue& operator=(const BoundedQueue&) = delete;

  /// Waits at most `wait` for room; a zero wait only tries.
  QueueStatus Send(T value, std::chrono::nanoseconds wait) {
    std::unique_lock lock(mutex_);
    if (!not_full_.wait_for(lock, wait, [&] { return closed_ || items_.size() < capacity_; })) {
      return QueueStatus::kTimeout;
    }
    if (closed_) return QueueStatus::kClosed;
    items_.push_back(std::move(value));
    not_empty_.notify_one();
    PassRoomLocked();
    return QueueStatus::kOk;
  }

  /// Waits for room as long as it takes; fails only when the queue is closed.
  QueueStatus SendBlocking(T value) {
    std::unique_lock lock(mutex_);
    not_full_.wait(lock, [&] { return closed_ || items_.size() < capacity_; });
    if (closed_) return QueueStatus::kClosed;
    items_.push_back(std::move(value));
    not_empty_.notify_one();
    PassRoomLocked();
    return QueueStatus::kOk;
  }

  /// Queues items from the front of `items` in order, waiting until `deadline` at most for room;
  /// returns how many were queued (the rest are left in `items`). One wait and one wake-up
  /// serve the whole batch.
  std::size_t SendAll(std::vector<T>& items, std::chrono::steady_clock::time_point deadline) {
    std::size_t sent = 0;
    {
      std::unique_lock lock(mutex_);
      while (sent < items.size()) {
        if (!not_full_.wait_until(lock, deadline,
                                  [&] { return closed_ || items_.size() < capacity_; }) ||
            closed_) {
          break;
        }
        while (sent < items.size() && items_.size() < capacity_) {
          items_.push_back(std::move(items[sent++]));
        }
        not_empty_.notify_all();
        if (sent == items.size()) PassRoomLocked();
      }
    }
    items.erase(items.begin(), items.begin() + static_cast<std::ptrdiff_t>(sent));
    return sent;
  }

  /// Blocks until an item arrives, then moves every queued item into `out` (replacing its
  /// contents) with one lock and one wake-up for the senders. False once closed and drained.
  bool ReceiveAll(std::vector<T>& out) {
    out.clear();
    std::unique_lock lock(mutex_);
    not_empty_.wait(lock, [&] { return closed_ || !items_.empty(); });
    return TakeAllLocked(out);
  }

  /// As ReceiveAll, waiting at most `wait`: kOk with `out` filled, kTimeout, or kClosed once
  /// closed and drained.
  QueueStatus ReceiveAllFor(std::vector<T>& out, std::chrono::nanoseconds wait) {
    out.clear();
    std::unique_lock lock(mutex_);
    if (!not_empty_.wait_for(lock, wait, [&] { return closed_ || !items_.empty(); })) {
      return QueueStatus::kTimeout;
    }
    return TakeAllLocked(out) ? QueueStatus::kOk : QueueStatus::kClosed;
  }

  /// Blocks until an item arrives; nullopt once the queue is closed and drained.
  std::optional<T> Receive() {
    std::unique_lock lock(mutex_);
    not_empty_.wait(lock, [&] { return closed_ || !items_.empty(); });
    return PopLocked();
  }

  /// Waits at most `wait`; kTimeout when nothing arrived, kClosed once closed and drained.
  QueueStatus ReceiveFor(T& out, std::chrono::nanoseconds wait) {
    std::unique_lock lock(mutex_);
    if (!not_empty_.wait_for(lock, wait, [&] { return closed_ || !items_.empty(); })) {
      return QueueStatus::kTimeout;
    }
    auto item = PopLocked();
    if (!item) return QueueStatus::kClosed;
    out = std::move(*item);
    return QueueStatus::kOk;
  }

  /// Non-blocking receive.
  std::optional<T> TryReceive() {
    std::lock_guard lock(mutex_);
    if (items_.empty()) return std::nullopt;
    return PopLocked();
  }

  void Close() {
    std::lock_guard lock(mutex_);
    closed_ = true;
    not_empty_.notify_all();
    not_full_.notify_all();
  }

  bool Closed() const {
    std::lock_guard lock(mutex_);
    return closed_;
  }

  std::size_t Size() const {
    std::lock_guard lock(mutex_);
    return items_.size();
  }

  std::size_t Capacity() const { return capacity_; }

 private:
  bool TakeAllLocked(std::vector<T>& out) {
    if (items_.empty()) return false;
    out.reserve(items_.size());
    for (auto& item : items_) out.push_back(std::move(item));
    items_.clear();
    // One waiting sender is woken, and each one that leaves room wakes the next: waking them
    // all at once (hundreds of polls after a restart) made them fight over the lock with the
    // one reader that frees the room, and the reader fell behind.
    not_full_.notify_one();
    return true;
  }

  /// Hands the room that is left on to the next waiting sender.
  void PassRoomLocked() {
    if (items_.size() < capacity_) not_full_.notify_one();
  }

  std::optional<T> PopLocked() {
    if (items_.empty()) return std::nullopt;
    T value = std::move(items_.front());
    items_.pop_front();
    not_full_.notify_one();
    return value;
  }

  const std::size_t capacity_;
  mutable std::mutex mutex_;
  std::condition_variable not_empty_;
  std::condition_variable not_full_;
  std::deque<T> items_;
  bool closed_ = false;
};

}  // namespace norvane
