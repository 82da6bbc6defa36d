#pragma once

#include <array>
#include <atomic>
#include <boost/beast/websocket/stream.hpp>
#include <memory>
#include <optional>
#include <string>

#include "api/http/connection_stream.hpp"
#include "api/http/request.hpp"
#include "api/http/request_record.hpp"
#include "api/ws/event_lines.hpp"
#include "metrics/metrics.hpp"
#include "types/events/event.hpp"
#include "types/events/events_consumer.hpp"
#include "types/sessions/session.hpp"

namespace norvane::api::ws {

class EventStreams;

/// One operator screen's WebSocket. It costs no thread: the reader and the writer are
/// asynchronous chains on the connection's strand, and the work that may block (checking the
/// session, reading the event's object) runs on the streams' pool, one event at a time. Events
/// wait in the connection's consumer; a client that stops reading leaves them there until the
/// consumer drops new ones, so its memory stays bounded and the producers go on.
class EventStream : public std::enable_shared_from_this<EventStream> {
 public:
  /// Largest message taken from a client (clients have nothing to say; it is read and ignored).
  static constexpr std::size_t kReadMessageMax = 64 << 10;
  /// The socket's send buffer: what the system holds for a client that stopped reading.
  static constexpr int kSendBuffer = 64 << 10;

  EventStream(http::ConnectionStream&& stream, EventStreams& streams, types::Session session,
              std::string remote_addr, http::RequestRecord record);
  ~EventStream();
  EventStream(const EventStream&) = delete;
  EventStream& operator=(const EventStream&) = delete;

  /// Answers the upgrade request and, once upgraded, starts the reader and the writer.
  void Start(http::Message request);
  /// Safe from any thread; closing happens at most once.
  void Close();

 private:
  enum class Outcome { kSend, kSkip, kClose };
  struct Built {
    Outcome outcome = Outcome::kSkip;
    EventLines::Line line;
  };

  void OnAccepted(boost::beast::error_code ec);
  void Read();
  /// Called by producers (under the consumer's lock): schedules one Pump.
  void Wake();
  /// Takes the next event unless one is on its way.
  void Pump();
  /// On the pool: the session check and the line for this session's view.
  Built Build(const types::Event& event);
  void OnBuilt(Built built);
  /// Closes the connection and then, off the strand, unregisters and closes the consumer.
  void Shut();
  log::Fields Fields() const;

  boost::beast::websocket::stream<http::ConnectionStream> ws_;
  // The connection's strand; kept apart so producers reach it without touching the stream.
  const boost::asio::any_io_executor strand_;
  EventStreams& streams_;
  // Touched only by the one build job in flight (or before the first).
  types::Session session_;
  const std::string remote_;
  std::optional<http::RequestRecord> record_;
  std::array<char, 1024> read_buffer_{};

  types::EventsConsumerPtr consumer_;
  std::atomic<bool> wake_posted_{false};
  // Strand state.
  bool busy_ = false;
  bool closed_ = false;
  EventLines::Line sending_;
  const metrics::OpenWebSocketStream open_;
};

}  // namespace norvane::api::ws
