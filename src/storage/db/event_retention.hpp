#pragma once

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <thread>

#include "config/options.hpp"
#include "log/logger.hpp"
#include "storage/db/pool.hpp"
#include "util/error.hpp"
#include "util/time.hpp"

namespace norvane::storage::db {

/// Deletes events older than the retention on a task of its own, in small batches with a pause
/// between them, so the monitoring's own inserts never wait long behind it.
class EventRetention {
 public:
  EventRetention(std::shared_ptr<Runner> db, options::EventsOptions options, Duration query_timeout,
                 log::LoggerPtr logger);
  ~EventRetention();
  EventRetention(const EventRetention&) = delete;
  EventRetention& operator=(const EventRetention&) = delete;

  /// Deletes every event stamped before `now` less the retention; the number deleted. Stops
  /// early, with what it deleted so far, once Close was called.
  Result<int64_t> RunOnce(TimePoint now);
  /// Runs RunOnce now and then every interval until Close; does nothing when events are kept
  /// forever.
  void Start();
  void Close();

 private:
  void Loop();
  /// Waits `d` or until Close; false once closed.
  bool Wait(Duration d);

  std::shared_ptr<Runner> db_;
  const options::EventsOptions options_;
  const Duration query_timeout_;
  log::LoggerPtr logger_;
  std::mutex mutex_;
  std::condition_variable wake_;
  bool closed_ = false;
  std::thread thread_;
};

}  // namespace norvane::storage::db
