/*
 * Streams events to one WebSocket client. Start accepts the upgrade; OnAccepted then creates a
 * consumer whose notifications call Wake, registers with EventStreams, and starts a read loop that
 * only notices the peer closing. Pump takes one event, builds its line on the EventStreams
 * workers, and OnBuilt writes it or skips it and pumps again. busy_ keeps at most one event in
 * flight and closed_ stops all further work. Wake, Close and Start post onto strand_, and the
 * atomic wake_posted_ lets producer threads call Wake.
 */
#include "api/ws/event_stream.hpp"

#include <boost/asio/dispatch.hpp>
#include <boost/asio/post.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/websocket/rfc6455.hpp>
#include <boost/json/serialize.hpp>
#include <exception>

#include "api/http/response.hpp"
#include "api/ws/event_streams.hpp"
#include "types/events/websocket_event.hpp"

namespace norvane::api::ws {
namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;

EventStream::EventStream(http::ConnectionStream&& stream, EventStreams& streams,
                         types::Session session, std::string remote_addr,
                         http::RequestRecord record)
    : ws_(std::move(stream)),
      strand_(ws_.get_executor()),
      streams_(streams),
      session_(std::move(session)),
      remote_(std::move(remote_addr)),
      record_(std::move(record)) {
  // The HTTP connection's last deadline would otherwise still hold for the stream.
  beast::get_lowest_layer(ws_).expires_never();
  beast::error_code ignored;
  // The error is ignored, so a refused buffer size leaves the system default in place.
  beast::get_lowest_layer(ws_).socket().set_option(asio::socket_base::send_buffer_size(kSendBuffer),
                                                   ignored);
}

EventStream::~EventStream() = default;

// Uses shared_from_this, so the stream must already be owned by a shared_ptr when this is called.
void EventStream::Start(http::Message request) {
  // The path token authenticated the request; browsers send any origin. No handshake limit,
  // no pings and no idle limit: a quiet screen stays connected.
  websocket::stream_base::timeout timeouts{};
  timeouts.handshake_timeout = websocket::stream_base::none();
  timeouts.idle_timeout = websocket::stream_base::none();
  timeouts.keep_alive_pings = false;
  ws_.set_option(timeouts);
  // Drops the Server header from the handshake response.
  ws_.set_option(websocket::stream_base::decorator(
      [](websocket::response_type& res) { res.erase(http::bhttp::field::server); }));
  // Client messages are read only to notice closing, so this bound keeps those reads small.
  ws_.read_message_max(kReadMessageMax);
  // One frame per event.
  ws_.auto_fragment(false);
  // The request is kept in shared ownership until async_accept completes, because the handler
  // captures it.
  auto held = std::make_shared<http::Message>(std::move(request));
  asio::dispatch(strand_, [self = shared_from_this(), held] {
    self->ws_.async_accept(*held, [self, held](beast::error_code ec) { self->OnAccepted(ec); });
  });
}

void EventStream::Close() {
  // Callable from any thread; the shutdown itself runs on the strand.
  asio::post(strand_, [self = shared_from_this()] { self->Shut(); });
}

void EventStream::OnAccepted(beast::error_code ec) {
  if (ec) {
    // The WebSocket layer has answered the request with its own status.
    if (record_) {
      // A failed handshake is logged as a bad request with the error text.
      record_->LogResponse(http::TextResponse(http::bhttp::status::bad_request, ec.message()));
    }
    // Reset so that the request is logged only once.
    record_.reset();
    return Shut();
  }
  if (record_) {
    http::Response upgraded;
    upgraded.Status = http::bhttp::status::switching_protocols;
    record_->LogResponse(upgraded);
  }
  record_.reset();

  // The consumer's callback holds only a weak pointer, so it does not keep the stream alive, and
  // after destruction notifications do nothing.
  std::weak_ptr<EventStream> weak = shared_from_this();
  consumer_ = streams_.Processor().CreateWebSocketConsumer([weak] {
    if (auto self = weak.lock()) self->Wake();
  });
  streams_.Logger().Info("Created websocket with consumer", Fields());
  // If registration fails, Shut also deletes the consumer, because consumer_ is already set.
  if (!streams_.Add(this, shared_from_this(), consumer_)) return Shut();
  // Anything the client sends is read and discarded; a read error ends the stream.
  Read();
  Pump();
}

void EventStream::Read() {
  ws_.async_read_some(asio::buffer(read_buffer_),
                      [self = shared_from_this()](beast::error_code ec, std::size_t) {
                        if (ec) return self->Shut();
                        self->Read();
                      });
}

void EventStream::Wake() {
  // Only one Pump is posted until it runs. The flag is cleared before Pump, so a notification
  // arriving during Pump posts another.
  if (wake_posted_.exchange(true)) return;
  asio::post(strand_, [self = shared_from_this()] {
    self->wake_posted_.store(false);
    self->Pump();
  });
}

void EventStream::Pump() {
  if (closed_ || busy_ || !consumer_) return;
  auto event = consumer_->TryReceive();
  // With no event, or a null one, nothing happens until the next Wake.
  if (!event || !*event) return;
  busy_ = true;
  // Building runs off the I/O thread. An exception is logged, and the default-constructed Built is
  // still posted back so that the stream continues.
  streams_.Run([self = shared_from_this(), event = std::move(*event)] {
    Built built;
    try {
      built = self->Build(*event);
    } catch (const std::exception& e) {
      self->streams_.Logger().Error("unable to prepare websocket event",
                                    {{"error", e.what()}, {"consumer", self->consumer_->Uid()}});
    }
    asio::post(self->strand_,
               [self, built = std::move(built)]() mutable { self->OnBuilt(std::move(built)); });
  });
}

EventStream::Built EventStream::Build(const types::Event& event) {
  api::Processor& processor = streams_.Processor();
  // A session that can no longer be refreshed closes the stream.
  if (!processor.RefreshStreamSession(session_)) return {Outcome::kClose, nullptr};
  auto line = streams_.Lines().Get(event, ViewOf(session_), [&]() -> EventLines::Line {
    // Objects this user may not see are left out without notice.
    auto record = processor.ProcessWebSocketEvent(session_, event);
    // A null line is shared too, so every connection of this view skips the event.
    if (!record) return nullptr;
    std::string text = boost::json::serialize(types::ToJson(*record));
    text += '\n';
    return std::make_shared<const std::string>(std::move(text));
  });
  if (!line) return {Outcome::kSkip, nullptr};
  return {Outcome::kSend, std::move(line)};
}

void EventStream::OnBuilt(Built built) {
  if (closed_) return;
  if (built.outcome == Outcome::kClose) return Shut();
  if (built.outcome == Outcome::kSkip) {
    busy_ = false;
    return Pump();
  }
  // Held in sending_ so that the buffer stays valid until async_write completes.
  sending_ = std::move(built.line);
  ws_.text(true);
  ws_.async_write(asio::buffer(*sending_),
                  [self = shared_from_this()](beast::error_code ec, std::size_t) {
                    self->sending_.reset();
                    if (ec) return self->Shut();
                    self->busy_ = false;
                    self->Pump();
                  });
}

void EventStream::Shut() {
  // Repeated calls do nothing. closed_ is set first, so later OnBuilt and Pump calls stop.
  if (closed_) return;
  closed_ = true;
  // No close message: the connection just ends.
  beast::error_code ignored;
  auto& socket = beast::get_lowest_layer(ws_).socket();
  socket.shutdown(asio::ip::tcp::socket::shutdown_both, ignored);
  socket.close(ignored);
  // There is no consumer when the stream shuts before the accept completed.
  if (!consumer_) return;
  // Closing the consumer may wait for a producer's write in progress: off the I/O thread.
  streams_.Run([self = shared_from_this()] {
    self->streams_.Processor().DeleteWebSocketConsumer(self->consumer_);
    self->streams_.Logger().Info("Web socket closed", self->Fields());
    self->streams_.Remove(self.get());
  });
}

log::Fields EventStream::Fields() const {
  return {{"remote_addr", remote_}, {"consumer", consumer_ ? consumer_->Uid() : std::string()}};
}

}  // namespace norvane::api::ws
