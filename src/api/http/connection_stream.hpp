#pragma once

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/core/role.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>
#include <boost/beast/websocket/teardown.hpp>
#include <chrono>
#include <cstddef>
#include <utility>
#include <variant>

namespace norvane::api::http {

/// A client connection's byte stream: plain TCP, or TLS over TCP. The HTTP connection and the
/// event stream are written once against this type. Deadlines and the socket belong to the TCP
/// stream underneath either way, which is what next_layer() gives (so beast::get_lowest_layer
/// reaches it also through a WebSocket stream).
///
/// Plain TCP passes every operation straight on. TLS operations go through a few non-template
/// functions with the handler type-erased: the TLS layer reads and writes one buffer at a time
/// in any case, and its operations are compiled once instead of once per caller.
class ConnectionStream {
 public:
  using Done = boost::asio::any_completion_handler<void(boost::beast::error_code)>;
  using Transferred =
      boost::asio::any_completion_handler<void(boost::beast::error_code, std::size_t)>;

  using Plain = boost::beast::tcp_stream;
  using Tls = boost::beast::ssl_stream<boost::beast::tcp_stream>;
  using executor_type = Plain::executor_type;
  using next_layer_type = Plain;

  explicit ConnectionStream(boost::asio::ip::tcp::socket&& socket)
      : executor_(socket.get_executor()), stream_(std::in_place_type<Plain>, std::move(socket)) {}
  /// The handshake is still to be made (tls()->async_handshake).
  ConnectionStream(boost::asio::ip::tcp::socket&& socket, boost::asio::ssl::context& tls)
      : executor_(socket.get_executor()),
        stream_(std::in_place_type<Tls>, std::move(socket), tls) {}

  // The executor is copied, not moved: the connection that hands its stream to an event stream
  // still posts its shutdown to that executor afterwards.
  ConnectionStream(ConnectionStream&& other) noexcept
      : executor_(other.executor_), stream_(std::move(other.stream_)) {}
  ConnectionStream& operator=(ConnectionStream&&) = delete;
  ConnectionStream(const ConnectionStream&) = delete;
  ConnectionStream& operator=(const ConnectionStream&) = delete;

  bool IsTls() const { return std::holds_alternative<Tls>(stream_); }
  /// TLS only: the server's side of the handshake.
  void AsyncHandshake(Done done);
  /// TLS only: sends the closing message and waits for the client's.
  void AsyncShutdown(Done done);

  /// Also valid once the stream has been moved away.
  executor_type get_executor() const noexcept { return executor_; }
  next_layer_type& next_layer() {
    if (auto* s = std::get_if<Tls>(&stream_)) return s->next_layer();
    return std::get<Plain>(stream_);
  }
  boost::asio::ip::tcp::socket& socket() { return next_layer().socket(); }
  void expires_after(std::chrono::steady_clock::duration d) { next_layer().expires_after(d); }
  void expires_never() { next_layer().expires_never(); }
  /// Closes the socket at once, without a TLS close message.
  void close() { next_layer().close(); }

  template <class MutableBufferSequence,
            class ReadHandler = boost::asio::default_completion_token_t<executor_type>>
  auto async_read_some(const MutableBufferSequence& buffers, ReadHandler&& handler = {}) {
    return boost::asio::async_initiate<ReadHandler, void(boost::beast::error_code, std::size_t)>(
        [this](auto done, const MutableBufferSequence& b) {
          if (auto* plain = std::get_if<Plain>(&stream_)) {
            return plain->async_read_some(b, std::move(done));
          }
          TlsRead(First<boost::asio::mutable_buffer>(b), std::move(done));
        },
        handler, buffers);
  }

  template <class ConstBufferSequence,
            class WriteHandler = boost::asio::default_completion_token_t<executor_type>>
  auto async_write_some(const ConstBufferSequence& buffers, WriteHandler&& handler = {}) {
    return boost::asio::async_initiate<WriteHandler, void(boost::beast::error_code, std::size_t)>(
        [this](auto done, const ConstBufferSequence& b) {
          if (auto* plain = std::get_if<Plain>(&stream_)) {
            return plain->async_write_some(b, std::move(done));
          }
          TlsWrite(First<boost::asio::const_buffer>(b), std::move(done));
        },
        handler, buffers);
  }

  // The WebSocket stream's closing handshake finds these by argument-dependent lookup.
  friend void teardown(boost::beast::role_type role, ConnectionStream& stream,
                       boost::beast::error_code& ec);

  template <class TeardownHandler>
  friend void async_teardown(boost::beast::role_type role, ConnectionStream& stream,
                             TeardownHandler&& handler) {
    if (auto* plain = std::get_if<Plain>(&stream.stream_)) {
      using boost::beast::websocket::async_teardown;
      return async_teardown(role, *plain, std::forward<TeardownHandler>(handler));
    }
    stream.TlsTeardown(role, std::forward<TeardownHandler>(handler));
  }

 private:
  /// The first non-empty buffer, which is all the TLS layer takes from a sequence.
  template <class Buffer, class Sequence>
  static Buffer First(const Sequence& buffers) {
    for (auto it = boost::asio::buffer_sequence_begin(buffers);
         it != boost::asio::buffer_sequence_end(buffers); ++it) {
      Buffer buffer(*it);
      if (buffer.size() != 0) return buffer;
    }
    return Buffer();
  }
  void TlsRead(boost::asio::mutable_buffer buffer, Transferred done);
  void TlsWrite(boost::asio::const_buffer buffer, Transferred done);
  void TlsTeardown(boost::beast::role_type role, Done done);

  executor_type executor_;
  std::variant<Plain, Tls> stream_;
};

}  // namespace norvane::api::http
