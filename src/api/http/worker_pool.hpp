#pragma once

#include <atomic>
#include <boost/asio/thread_pool.hpp>
#include <cstddef>
#include <functional>

namespace norvane::api::http {

/// A fixed number of threads for the blocking work of requests (database, controller calls,
/// waits), so the I/O threads never block. The queue is bounded: a job beyond it is refused.
class WorkerPool {
 public:
  WorkerPool(size_t threads, size_t max_queued);
  ~WorkerPool();

  /// False, without running `job`, when the queue is full or the pool has been joined.
  bool Submit(std::function<void()> job);
  /// Waits for the queued jobs and stops the threads.
  void Join();

 private:
  boost::asio::thread_pool pool_;
  const size_t max_queued_;
  std::atomic<size_t> queued_{0};
  std::atomic<bool> joined_{false};
};

}  // namespace norvane::api::http
