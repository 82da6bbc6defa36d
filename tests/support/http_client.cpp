/*
 * Provides HTTP clients for tests against a server on 127.0.0.1. HttpClient chains Beast's
 * asynchronous connect, handshake, write and read on its own io_context and runs it to completion
 * inside each call, so calls block and tcp_stream's expiry bounds each one. The TLS stream wraps a
 * reference to that same tcp_stream. buffer_ carries bytes read past one answer into the next
 * exchange on the connection. RawConnection instead uses a blocking socket, poll deadlines and a
 * hand-fed Beast parser, and keeps unparsed bytes in pending_ for the next ReadResponse.
 */
#include "support/http_client.hpp"

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/write.hpp>
#include <boost/json/parse.hpp>

namespace norvane::testing {
namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = beast::http;
using tcp = asio::ip::tcp;

std::string HttpResponse::Header(std::string_view name) const {
  auto it = Message.find(name);
  // For a repeated header, only the first value is returned.
  return it == Message.end() ? std::string() : std::string(it->value());
}

boost::json::value HttpResponse::Json() const {
  boost::system::error_code ec;
  auto value = boost::json::parse(Body, ec);
  // A parse failure yields a null value instead of throwing.
  return ec ? boost::json::value() : value;
}

HttpHeaders Bearer(std::string_view token) {
  return {{"Authorization", "Bearer " + std::string(token)}};
}

struct HttpClient::TlsStream {
  asio::ssl::stream<beast::tcp_stream&> ssl;
};

HttpClient::HttpClient(uint16_t port, std::chrono::milliseconds timeout)
    : port_(port), timeout_(timeout) {}

HttpClient::HttpClient(uint16_t port, asio::ssl::context& tls, std::chrono::milliseconds timeout)
    : port_(port), timeout_(timeout), tls_(&tls) {}

HttpClient::~HttpClient() = default;

bool HttpClient::Connect() {
  // Any earlier connection, TLS layer and leftover read bytes are dropped first.
  Disconnect();
  stream_.emplace(ioc_);
  buffer_.clear();
  stream_->expires_after(timeout_);
  // would_block counts as an error, so the attempt fails unless a handler overwrites it with
  // success.
  beast::error_code result = asio::error::would_block;
  stream_->async_connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port_),
                         [&](beast::error_code ec) {
                           result = ec;
                           if (ec || !tls_) return;
                           // The handshake is chained inside the connect handler, so ioc_.run()
                           // returns only after both finish or the expiry fires.
                           tls_stream_ = std::make_unique<TlsStream>(TlsStream{{*stream_, *tls_}});
                           tls_stream_->ssl.async_handshake(
                               asio::ssl::stream_base::client,
                               [&](beast::error_code handshake_ec) { result = handshake_ec; });
                         });
  // restart is needed because run() leaves the io_context stopped after the previous call.
  ioc_.restart();
  ioc_.run();
  // A failed connect and a failed handshake both tear everything down, so the result is false in
  // either case.
  if (result) Disconnect();
  return stream_.has_value();
}

void HttpClient::Disconnect() {
  // tls_stream_ holds a reference to *stream_, so it must be destroyed first.
  tls_stream_.reset();
  stream_.reset();
}

bool HttpClient::Connected() const {
  // On expiry tcp_stream closes its socket, so a timed-out connection reads as not connected.
  return stream_.has_value() && stream_->socket().is_open();
}

HttpResponse HttpClient::Exchange(bhttp::request<bhttp::string_body>& request) {
  for (int attempt = 0; attempt < 2; ++attempt) {
    HttpResponse response;
    const bool reused = Connected();
    // A closed connection is reopened; if that fails, the answer has Status 0.
    if (!reused && !Connect()) return response;
    beast::error_code write_ec, read_ec;
    bool read = false;
    bhttp::response_parser<bhttp::string_body> parser;
    // Bodies up to 256 << 20 bytes, that is 256 MiB, are accepted.
    parser.body_limit(256 << 20);
    // The answer to HEAD announces a body it does not carry.
    parser.skip(request.method() == bhttp::verb::head);
    // One deadline covers both the write and the read.
    stream_->expires_after(timeout_);
    // A generic lambda, so the same chain runs on either the TLS stream or the plain one.
    auto exchange = [&](auto& stream) {
      bhttp::async_write(stream, request, [&](beast::error_code ec, size_t) {
        write_ec = ec;
        if (ec) return;
        // The read starts only after a successful write.
        bhttp::async_read(stream, buffer_, parser, [&](beast::error_code ec2, size_t) {
          read_ec = ec2;
          read = true;
        });
      });
    };
    if (tls_stream_) {
      exchange(tls_stream_->ssl);
    } else {
      exchange(*stream_);
    }
    ioc_.restart();
    ioc_.run();
    // Headers that arrived are kept even when the body then failed, while Status stays 0.
    if (parser.is_header_done()) response.Message = parser.release();
    if (write_ec || !read || read_ec) {
      Disconnect();
      // A kept-alive connection the server had already ended: try once on a new one.
      const bool dropped = write_ec || read_ec == bhttp::error::end_of_stream ||
                           read_ec == asio::error::connection_reset ||
                           read_ec == asio::ssl::error::stream_truncated;
      // Only a reused connection is retried, on a fresh one, so each request is sent at most
      // twice; a failure on a fresh connection returns with Closed set.
      if (reused && dropped) continue;
      response.Closed = true;
      return response;
    }
    response.Status = static_cast<int>(response.Message.result_int());
    response.Body = response.Message.body();
    // An answer without keep-alive ends the connection here, so the next request opens a new one.
    if (!response.Message.keep_alive()) {
      response.Closed = true;
      Disconnect();
    }
    return response;
  }
  return HttpResponse{};
}

HttpResponse HttpClient::Send(bhttp::verb method, std::string_view target, std::string body,
                              const HttpHeaders& headers) {
  // 11 selects HTTP/1.1.
  bhttp::request<bhttp::string_body> request{method, target, 11};
  request.set(bhttp::field::host, "127.0.0.1:" + std::to_string(port_));
  for (const auto& [name, value] : headers) request.set(name, value);
  // POST and PUT always carry a Content-Length, 0 for an empty body; other methods get one only
  // when given a body.
  if (!body.empty() || method == bhttp::verb::post || method == bhttp::verb::put) {
    request.body() = std::move(body);
    request.prepare_payload();
  }
  return Exchange(request);
}

HttpResponse HttpClient::Get(std::string_view target, std::string_view token) {
  return Send(bhttp::verb::get, target, {}, token.empty() ? HttpHeaders{} : Bearer(token));
}

HttpResponse HttpClient::Post(std::string_view target, std::string body, std::string_view token) {
  return Send(bhttp::verb::post, target, std::move(body),
              token.empty() ? HttpHeaders{} : Bearer(token));
}

HttpResponse HttpClient::Put(std::string_view target, std::string body, std::string_view token) {
  return Send(bhttp::verb::put, target, std::move(body),
              token.empty() ? HttpHeaders{} : Bearer(token));
}

HttpResponse HttpClient::Delete(std::string_view target, std::string_view token) {
  return Send(bhttp::verb::delete_, target, {}, token.empty() ? HttpHeaders{} : Bearer(token));
}

RawConnection::RawConnection(uint16_t port) {
  // On failure fd_ stays -1 and Open() is false.
  fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd_ < 0) return;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd_);
    fd_ = -1;
  }
}

RawConnection::~RawConnection() {
  if (fd_ >= 0) ::close(fd_);
}

bool RawConnection::Send(std::string_view bytes) {
  while (!bytes.empty()) {
    // MSG_NOSIGNAL turns a write to a closed connection into an error instead of SIGPIPE; the loop
    // resends whatever a partial write left.
    ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

HttpResponse RawConnection::ReadResponse(std::chrono::milliseconds bound) {
  HttpResponse response;
  auto deadline = std::chrono::steady_clock::now() + bound;
  bhttp::response_parser<bhttp::string_body> parser;
  // The largest body accepted is 64 << 20 bytes, that is 64 MiB.
  parser.body_limit(64 << 20);
  beast::error_code ec;
  auto feed = [&] {
    while (!pending_.empty() && !parser.is_done()) {
      // Bytes the parser used are erased, and whatever lies beyond one answer stays for the next
      // call.
      size_t used = parser.put(asio::buffer(pending_), ec);
      pending_.erase(0, used);
      // need_more only means the answer is incomplete, so it is cleared and the loop waits for
      // more bytes.
      if (ec == bhttp::error::need_more) {
        ec = {};
        break;
      }
      if (ec || used == 0) break;
    }
  };
  // Bytes left from an earlier answer are parsed before the socket is read.
  feed();
  while (!parser.is_done() && !ec) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    // Running out of time returns an answer with Status 0.
    if (left.count() <= 0) return response;
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return response;
    char chunk[16384];
    ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
    if (n <= 0) {
      response.Closed = true;
      // A connection closed before any byte of an answer (one the server accepted while
      // closing) has nothing to finish; the parser must not be told of its end.
      if (!parser.got_some()) return response;
      // put_eof lets an answer whose body is ended by the close complete.
      parser.put_eof(ec);
      break;
    }
    pending_.append(chunk, static_cast<size_t>(n));
    feed();
  }
  // An answer still incomplete, after a close or a parse error, comes back with Status 0.
  if (!parser.is_done()) return response;
  response.Message = parser.release();
  response.Status = static_cast<int>(response.Message.result_int());
  response.Body = response.Message.body();
  return response;
}

bool RawConnection::WaitClosed(std::chrono::milliseconds bound) {
  auto deadline = std::chrono::steady_clock::now() + bound;
  while (true) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return false;
    char chunk[16384];
    ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
    // Data arriving before the close is discarded, and an error from recv also counts as closed.
    if (n <= 0) return true;
  }
}

}  // namespace norvane::testing
