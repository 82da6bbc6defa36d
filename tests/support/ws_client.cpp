/*
 * Implements the test WebSocket client over Boost.Beast, keeping the stream in a variant of plain
 * and TLS types so that one code path serves both. The constructor connects and upgrades
 * synchronously. Unless the client is silent, it queues the first async read, and a thread then
 * runs the io_context. Each completed read parses one message, appends it to messages_ under
 * mutex_, signals arrived_ and starts the next read. Test threads take messages through Next,
 * NextWhere and TakeAll, while Resume, Close and the destructor post their socket work onto the
 * io_context.
 */
#include "support/ws_client.hpp"

#include <boost/asio/connect.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <boost/json/parse.hpp>
#include <variant>

namespace norvane::testing {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;

struct WsClient::Impl {
  using Plain = websocket::stream<beast::tcp_stream>;
  using Tls = websocket::stream<beast::ssl_stream<beast::tcp_stream>>;

  // ioc is declared before ws, so it is already constructed when the stream is built from it.
  explicit Impl(asio::ssl::context* tls)
      : ws(tls ? Stream(std::in_place_type<Tls>, ioc, *tls)
               : Stream(std::in_place_type<Plain>, ioc)) {}
  template <class F>
  decltype(auto) Visit(F&& f) {
    return std::visit(std::forward<F>(f), ws);
  }
  beast::tcp_stream& Tcp() {
    return Visit([](auto& s) -> beast::tcp_stream& { return beast::get_lowest_layer(s); });
  }

  asio::io_context ioc;
  // Keeps ioc.run() from returning while no read is pending, e.g. for a silent client or after the
  // stream ended; the destructor resets it.
  asio::executor_work_guard<asio::io_context::executor_type> work{ioc.get_executor()};
  using Stream = std::variant<Plain, Tls>;
  Stream ws;
  beast::flat_buffer buffer;
};

namespace {

// A plain stream needs no step before the WebSocket handshake.
void ClientHandshake(websocket::stream<beast::tcp_stream>&, beast::error_code&) {}

void ClientHandshake(websocket::stream<beast::ssl_stream<beast::tcp_stream>>& ws,
                     beast::error_code& ec) {
  ws.next_layer().handshake(asio::ssl::stream_base::client, ec);
}

}  // namespace

WsClient::WsClient(uint16_t port, std::string target) : WsClient(port, std::move(target), {}) {}

WsClient::WsClient(uint16_t port, std::string target, Options options)
    : impl_(std::make_unique<Impl>(options.Tls)) {
  auto& socket = impl_->Tcp().socket();
  beast::error_code ec;
  socket.open(tcp::v4(), ec);
  // Set on the open socket before connecting; any error it leaves in ec is replaced by connect's
  // result.
  if (options.ReceiveBuffer > 0) {
    socket.set_option(asio::socket_base::receive_buffer_size(options.ReceiveBuffer), ec);
  }
  impl_->Tcp().expires_after(std::chrono::seconds(20));
  socket.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port), ec);
  if (ec) {
    ended_ = true;
    return;
  }
  websocket::response_type response;
  impl_->Visit([&](auto& ws) {
    ClientHandshake(ws, ec);
    if (!ec) ws.handshake(response, "127.0.0.1:" + std::to_string(port), target, ec);
  });
  // Taken even when the handshake failed, so a refused upgrade still reports the server's status.
  status_ = static_cast<int>(response.result_int());
  if (ec) {
    refusal_body_ = response.body();
    ended_ = true;
    return;
  }
  impl_->Tcp().expires_never();
  // A silent client queues no read, so nothing is taken off the socket until Resume; the thread
  // still runs, held by the work guard.
  if (!options.Silent) ReadLoop();
  reader_ = std::thread([this] { impl_->ioc.run(); });
}

WsClient::~WsClient() {
  if (reader_.joinable()) {
    // Closing the socket on the reader thread makes the pending read fail (which sets ended_), and
    // dropping the guard lets run() return so join completes.
    asio::post(impl_->ioc, [this] {
      beast::error_code ignored;
      impl_->Tcp().socket().close(ignored);
      impl_->work.reset();
    });
    reader_.join();
  }
}

void WsClient::ReadLoop() {
  impl_->Visit([this](auto& ws) { ReadLoop(ws); });
}

template <class Stream>
void WsClient::ReadLoop(Stream& ws) {
  // ws lives inside impl_, which is destroyed only after the destructor has joined the reader
  // thread.
  ws.async_read(impl_->buffer, [this, &ws](beast::error_code ec, size_t) {
    std::lock_guard lock(mutex_);
    if (ec) {
      ended_ = true;
      arrived_.notify_all();
      return;
    }
    std::string text = beast::buffers_to_string(impl_->buffer.data());
    // Empties the buffer so the next message does not start with this one's bytes.
    impl_->buffer.consume(impl_->buffer.size());
    boost::system::error_code parse_ec;
    auto value = boost::json::parse(text, parse_ec);
    // Text that is not JSON is kept as a JSON string value.
    messages_.push_back(parse_ec ? boost::json::value(text) : std::move(value));
    ++received_;
    arrived_.notify_all();
    // Starting the next read from inside the handler keeps one read pending at a time.
    ReadLoop(ws);
  });
}

std::optional<boost::json::value> WsClient::Next(std::chrono::milliseconds bound) {
  return NextWhere([](const boost::json::value&) { return true; }, bound);
}

std::optional<boost::json::value> WsClient::NextWhere(
    const std::function<bool(const boost::json::value&)>& match, std::chrono::milliseconds bound) {
  const auto deadline = std::chrono::steady_clock::now() + bound;
  std::unique_lock lock(mutex_);
  while (true) {
    while (!messages_.empty()) {
      auto message = std::move(messages_.front());
      messages_.pop_front();
      if (match(message)) return message;
    }
    if (ended_) return std::nullopt;
    // A wake-up with no message (e.g. ended_ set) loops back to the checks; a timeout returns
    // nullopt only if nothing arrived meanwhile.
    if (arrived_.wait_until(lock, deadline) == std::cv_status::timeout && messages_.empty()) {
      return std::nullopt;
    }
  }
}

std::deque<boost::json::value> WsClient::TakeAll() {
  std::lock_guard lock(mutex_);
  // received_ is left as it is, so Received() still counts the messages taken here.
  return std::exchange(messages_, {});
}

size_t WsClient::Received() const {
  std::lock_guard lock(mutex_);
  return received_;
}

bool WsClient::WaitEnded(std::chrono::milliseconds bound) {
  std::unique_lock lock(mutex_);
  return arrived_.wait_for(lock, bound, [&] { return ended_; });
}

bool WsClient::Ended() const {
  std::lock_guard lock(mutex_);
  return ended_;
}

void WsClient::Resume() {
  // Posted so the first read is started on the reader thread.
  asio::post(impl_->ioc, [this] { ReadLoop(); });
}

void WsClient::Close(bool polite) {
  asio::post(impl_->ioc, [this, polite] {
    if (polite) {
      impl_->Visit([](auto& ws) {
        // Sends a close frame; the pending read then finishes with an error and marks the stream
        // ended.
        ws.async_close(websocket::close_code::normal, [](beast::error_code) {});
      });
      return;
    }
    beast::error_code ignored;
    impl_->Tcp().socket().close(ignored);
  });
}

}  // namespace norvane::testing
