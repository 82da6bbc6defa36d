/*
 * Deletes events older than the retention, either once through RunOnce or repeatedly on the thread
 * that Start launches. RunOnce removes the oldest rows in batches and pauses between them through
 * Wait. Wait shares mutex_, wake_ and closed_ with Close, which sets the flag, wakes any waiter
 * and joins the thread, so a running pass and the interval loop both stop at their next check. The
 * destructor calls Close.
 */
#include "storage/db/event_retention.hpp"

#include <algorithm>

namespace norvane::storage::db {
namespace {

// The inner select picks the oldest $2 rows below the cutoff, so each statement deletes at most
// one batch, for example 1000 rows.
constexpr std::string_view kDeleteBatch =
    "DELETE FROM events WHERE id IN "
    "(SELECT id FROM events WHERE stamp < $1 ORDER BY stamp LIMIT $2)";
// Room for the monitoring's writes between two batches.
constexpr auto kPauseBetweenBatches = std::chrono::milliseconds(50);
constexpr int64_t kDefaultBatch = 1000;

}  // namespace

EventRetention::EventRetention(std::shared_ptr<Runner> db, options::EventsOptions options,
                               Duration query_timeout, log::LoggerPtr logger)
    : db_(std::move(db)),
      options_(options),
      query_timeout_(query_timeout),
      logger_(logger ? std::move(logger) : log::Discard()) {}

EventRetention::~EventRetention() {
  Close();
}

Result<int64_t> EventRetention::RunOnce(TimePoint now) {
  if (options_.Retention <= Duration::zero()) return 0;
  const TimePoint before = now - options_.Retention;
  const int64_t batch = options_.RetentionBatch > 0 ? options_.RetentionBatch : kDefaultBatch;
  int64_t deleted = 0;
  while (true) {
    {
      std::lock_guard lock(mutex_);
      if (closed_) break;
    }
    auto rows = db_->Query(kDeleteBatch, {before, batch}, query_timeout_);
    if (!rows) return Wrap("unable to delete old events", rows.error());
    // "DELETE <n>"
    const std::string status = rows->CommandStatus();
    // The command status reads "DELETE <n>", and skipping its seven leading characters leaves the
    // count: "DELETE 1000" gives 1000.
    const int64_t n = status.size() > 7 ? std::stoll(status.substr(7)) : 0;
    deleted += n;
    // A batch smaller than the limit means no older rows remain.
    if (n < batch) break;
    if (!Wait(kPauseBetweenBatches)) break;
  }
  return deleted;
}

void EventRetention::Start() {
  if (options_.Retention <= Duration::zero() || thread_.joinable()) return;
  thread_ = std::thread([this] { Loop(); });
}

void EventRetention::Close() {
  {
    std::lock_guard lock(mutex_);
    closed_ = true;
  }
  wake_.notify_all();
  // Joining from the loop's own thread cannot work, so in that case Close only sets the flag.
  if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id()) thread_.join();
}

void EventRetention::Loop() {
  const Duration interval = options_.RetentionInterval > Duration::zero()
                                ? options_.RetentionInterval
                                : options::EventsOptions{}.RetentionInterval;
  do {
    auto deleted = RunOnce(Clock::now());
    if (!deleted) {
      logger_->Error("Couldn't delete old events", {{"error", deleted.error()}});
    } else if (*deleted > 0) {
      logger_->Info("Deleted old events", {{"count", *deleted}, {"retention", options_.Retention}});
    }
  } while (Wait(interval));
}

bool EventRetention::Wait(Duration d) {
  std::unique_lock lock(mutex_);
  wake_.wait_for(lock, d, [this] { return closed_; });
  return !closed_;
}

}  // namespace norvane::storage::db
