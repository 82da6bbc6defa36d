/*
 * Closes the shutdown list on a detached worker thread and waits on a condition variable until the
 * worker finishes, for at most `delay` when it is positive. Progress is shared through a
 * shared_ptr so the worker can still signal after a timed-out Shutdown has returned. An exception
 * from a Close is logged, and the loop goes on to the next entry.
 */
#include "app/shutdown.hpp"

#include <condition_variable>
#include <exception>
#include <mutex>
#include <thread>

namespace norvane::app {

ShutdownOutcome Shutdown(std::vector<BreakerDescr> list, Duration delay, log::LoggerPtr logger) {
  struct Progress {
    std::mutex mutex;
    std::condition_variable cv;
    bool done = false;
  };
  // Shared, because on timeout this frame is gone while the worker still uses the flag.
  auto progress = std::make_shared<Progress>();
  logger->Warn("Stopping application", {{"delay", delay}});

  // Detached: a Close() that hangs must not keep the process from exiting.
  std::thread([list = std::move(list), logger, progress] {
    for (const auto& entry : list) {
      try {
        // A null Breaker is skipped and still logged as stopped.
        if (entry.Breaker) entry.Breaker->Close();
      } catch (const std::exception& e) {
        logger->Error("Couldn't stop " + entry.Name, {{"error", e.what()}});
        // Skips the "stopped" line for an entry whose Close threw.
        continue;
      } catch (...) {
        logger->Error("Couldn't stop " + entry.Name, {{"error", "unknown exception"}});
        continue;
      }
      logger->Warn("stopped " + entry.Name);
    }
    // Set under the mutex, so the waiter cannot miss the notify between its predicate check and
    // its wait.
    std::lock_guard lock(progress->mutex);
    progress->done = true;
    progress->cv.notify_all();
  }).detach();

  std::unique_lock lock(progress->mutex);
  // Stays true when the wait is unbounded, because that wait returns only when done is set.
  bool finished = true;
  if (delay > Duration::zero()) {
    // Returns the predicate's value: with a delay of 5 s and a Close still running after 5 s, it
    // yields false and the result is kAborted.
    finished = progress->cv.wait_for(lock, delay, [&] { return progress->done; });
  } else {
    progress->cv.wait(lock, [&] { return progress->done; });
  }
  lock.unlock();
  if (finished) {
    logger->Warn("Application stopped");
    return ShutdownOutcome::kStopped;
  }
  logger->Warn("Application aborted by context deadline exceeded",
               {{"error", "context deadline exceeded"}});
  return ShutdownOutcome::kAborted;
}

}  // namespace norvane::app
