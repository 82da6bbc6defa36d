/*
 * Runs posted callbacks on a fixed set of threads that all drain one shared io_context. A work
 * guard keeps run() from returning while the queue is briefly empty. The destructor releases the
 * guard so each run() returns once queued work is done, then joins every thread.
 */
#include "processors/monitoring/poll_workers.hpp"

#include <algorithm>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <exception>

#include "log/logger.hpp"
#include "util/thread_name.hpp"
#include "util/thread_priority.hpp"

namespace norvane::processors::monitoring {

namespace asio = boost::asio;

class PollWorkers::Queue {
 public:
  asio::io_context io;
  asio::executor_work_guard<asio::io_context::executor_type> work = asio::make_work_guard(io);
};

PollWorkers::PollWorkers(size_t count, std::string name, int nice)
    : queue_(std::make_unique<Queue>()) {
  // A count of zero becomes one, so posted work always has a thread to run it.
  count = std::max<size_t>(count, 1);
  tasks_.reserve(count);
  for (size_t i = 0; i < count; ++i) {
    tasks_.emplace_back([this, name, nice] {
      NameThisThread(name);
      LowerThisThreadPriority(nice);
      // Work guards its own faults; whatever escapes must not end the task for the rest.
      while (true) {
        try {
          // A handler that throws makes run() leave early, so the loop calls it again; the loop
          // returns only once the guard is reset and no work remains.
          queue_->io.run();
          return;
        } catch (const std::exception& e) {
          log::Standard().Error("poll task failed", {{"error", e.what()}});
        } catch (...) {
          log::Standard().Error("poll task failed");
        }
      }
    });
  }
}

PollWorkers::~PollWorkers() {
  queue_->work.reset();
  for (auto& task : tasks_) task.join();
}

void PollWorkers::Post(std::function<void()> work) {
  asio::post(queue_->io, std::move(work));
}

}  // namespace norvane::processors::monitoring
