#pragma once

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/thread_pool.hpp>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

#include "api/http/request.hpp"
#include "api/http/request_record.hpp"
#include "api/processor.hpp"
#include "api/ws/event_lines.hpp"
#include "log/logger.hpp"
#include "types/events/events_consumer.hpp"
#include "types/sessions/session.hpp"

namespace norvane::api::http {
class ConnectionStream;
}

namespace norvane::api::ws {

class EventStream;

/// The live event streams of one server: what they share (the processor, the "api" logger, the
/// shared event lines, a small pool for the work that may block) and the list of open streams,
/// so that a stopping server can close them.
class EventStreams {
 public:
  static constexpr std::size_t kBuildThreads = 4;

  EventStreams(std::shared_ptr<api::Processor> processor, log::LoggerPtr api_logger);
  ~EventStreams();
  EventStreams(const EventStreams&) = delete;
  EventStreams& operator=(const EventStreams&) = delete;

  /// Takes over a connection whose session check passed and upgrades it. `stream`'s executor
  /// must be a strand of the server's I/O context.
  void Start(http::ConnectionStream&& stream, http::Message request, types::Session session,
             std::string remote_addr, http::RequestRecord record);

  /// Closes every open stream (their clients see the connection end) and waits until each one
  /// has unregistered its consumer, or until `deadline`; consumers of streams still open then
  /// are unregistered and closed here. Streams that complete their upgrade later close at once.
  void CloseAll(std::chrono::steady_clock::time_point deadline);
  /// Waits for the pool's jobs and stops it; nothing is run after.
  void Join();
  /// Streams upgraded and not yet closed.
  std::size_t Count() const;

  api::Processor& Processor() const { return *processor_; }
  const log::Logger& Logger() const { return *logger_; }
  EventLines& Lines() { return lines_; }
  /// Runs `job` on the pool, or here once the pool has been joined.
  void Run(std::function<void()> job);

  /// False when the streams are closing: the stream must close.
  bool Add(const EventStream* stream, std::shared_ptr<EventStream> shared,
           types::EventsConsumerPtr consumer);
  void Remove(const EventStream* stream);

 private:
  struct Open {
    std::weak_ptr<EventStream> stream;
    types::EventsConsumerPtr consumer;
  };

  const std::shared_ptr<api::Processor> processor_;
  const log::LoggerPtr logger_;
  EventLines lines_;

  mutable std::mutex mutex_;
  std::condition_variable empty_;
  std::unordered_map<const EventStream*, Open> open_;
  bool closing_ = false;
  bool joined_ = false;
  // Last, so it is joined before anything its jobs use goes away.
  boost::asio::thread_pool pool_;
};

}  // namespace norvane::api::ws
