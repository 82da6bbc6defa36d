/*
 * Keeps the registry of open WebSocket event streams under one mutex and runs their blocking work
 * on a fixed pool. Start creates a stream, which registers through Add and unregisters through
 * Remove; Add is refused once CloseAll has begun. CloseAll gathers the live streams under the
 * lock, closes them with it released, waits for the registry to empty or the deadline, then
 * unregisters the consumers still listed. Join stops the pool once, and after that Run executes
 * jobs on the caller's thread.
 */
#include "api/ws/event_streams.hpp"

#include <boost/asio/post.hpp>
#include <vector>

#include "api/ws/event_stream.hpp"

namespace norvane::api::ws {

EventStreams::EventStreams(std::shared_ptr<api::Processor> processor, log::LoggerPtr api_logger)
    : processor_(std::move(processor)),
      logger_(api_logger ? std::move(api_logger) : log::Discard()),
      pool_(kBuildThreads) {}

EventStreams::~EventStreams() {
  // Join is idempotent, so this is harmless after an explicit Join.
  Join();
}

void EventStreams::Start(http::ConnectionStream&& connection, http::Message request,
                         types::Session session, std::string remote_addr,
                         http::RequestRecord record) {
  // Created through make_shared so that the stream can use shared_from_this.
  auto stream = std::make_shared<EventStream>(std::move(connection), *this, std::move(session),
                                              std::move(remote_addr), std::move(record));
  stream->Start(std::move(request));
}

void EventStreams::CloseAll(std::chrono::steady_clock::time_point deadline) {
  std::vector<std::shared_ptr<EventStream>> streams;
  {
    std::lock_guard lock(mutex_);
    // Set under the same lock Add checks, so any stream registering after this point is refused
    // and closes itself.
    closing_ = true;
    for (const auto& [key, open] : open_) {
      // Expired weak pointers are skipped; those streams are already being destroyed.
      if (auto stream = open.stream.lock()) streams.push_back(std::move(stream));
    }
  }
  // Called with the lock released, so a close path that reaches Add or Remove cannot block on
  // mutex_.
  for (const auto& stream : streams) stream->Close();

  std::unique_lock lock(mutex_);
  // Remove notifies when the map empties; the predicate also covers spurious wakeups.
  empty_.wait_until(lock, deadline, [&] { return open_.empty(); });
  auto left = std::move(open_);
  // Leaves the map in a known empty state, so Count reports zero and a later Remove just erases
  // nothing.
  open_.clear();
  lock.unlock();
  // The I/O threads stop after this; producers must not be left writing to consumers nobody
  // will ever read.
  for (const auto& [key, open] : left) processor_->DeleteWebSocketConsumer(open.consumer);
}

void EventStreams::Join() {
  {
    std::lock_guard lock(mutex_);
    if (joined_) return;
    joined_ = true;
  }
  // Outside the lock, since running jobs may need mutex_ through Run, Add or Remove.
  pool_.join();
}

std::size_t EventStreams::Count() const {
  std::lock_guard lock(mutex_);
  return open_.size();
}

void EventStreams::Run(std::function<void()> job) {
  {
    std::lock_guard lock(mutex_);
    if (!joined_) {
      // Posted under the lock, so joined_ cannot turn true between the check and the post.
      boost::asio::post(pool_, std::move(job));
      return;
    }
  }
  job();
}

bool EventStreams::Add(const EventStream* stream, std::shared_ptr<EventStream> shared,
                       types::EventsConsumerPtr consumer) {
  std::lock_guard lock(mutex_);
  if (closing_) return false;
  // emplace keeps an existing entry for the same pointer rather than replacing it.
  open_.emplace(stream, Open{std::move(shared), std::move(consumer)});
  return true;
}

void EventStreams::Remove(const EventStream* stream) {
  std::lock_guard lock(mutex_);
  open_.erase(stream);
  // Notifies only on the transition to empty, the one condition CloseAll waits for.
  if (open_.empty()) empty_.notify_all();
}

}  // namespace norvane::api::ws
