#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/verb.hpp>
#include <boost/json/value.hpp>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace boost::asio::ssl {
class context;
}

namespace norvane::testing {

using HttpHeaders = std::vector<std::pair<std::string, std::string>>;

struct HttpResponse {
  /// 0 when no answer came (the connection ended or timed out).
  int Status = 0;
  boost::beast::http::response<boost::beast::http::string_body> Message;
  std::string Body;
  /// The server ended the connection after this answer.
  bool Closed = false;

  std::string Header(std::string_view name) const;
  /// The body parsed as JSON (null when it is not JSON).
  boost::json::value Json() const;
};

/// A keep-alive HTTP/1.1 client of a server on 127.0.0.1, for tests: every call waits at most
/// `timeout`; a connection the server ended is opened again for the next request.
class HttpClient {
 public:
  explicit HttpClient(uint16_t port, std::chrono::milliseconds timeout = std::chrono::seconds(20));
  /// Speaks HTTPS with the settings of `tls`, which must outlive the client. A failed handshake
  /// is an answer with Status 0.
  HttpClient(uint16_t port, boost::asio::ssl::context& tls,
             std::chrono::milliseconds timeout = std::chrono::seconds(20));
  ~HttpClient();

  HttpResponse Send(boost::beast::http::verb method, std::string_view target, std::string body = {},
                    const HttpHeaders& headers = {});
  /// With "Authorization: Bearer <token>" when a token is given.
  HttpResponse Get(std::string_view target, std::string_view token = {});
  HttpResponse Post(std::string_view target, std::string body, std::string_view token = {});
  HttpResponse Put(std::string_view target, std::string body, std::string_view token = {});
  HttpResponse Delete(std::string_view target, std::string_view token = {});

  /// True while the connection of the last request is still open.
  bool Connected() const;

 private:
  struct TlsStream;

  HttpResponse Exchange(boost::beast::http::request<boost::beast::http::string_body>& request);
  bool Connect();
  void Disconnect();

  uint16_t port_;
  std::chrono::milliseconds timeout_;
  boost::asio::ssl::context* tls_ = nullptr;
  boost::asio::io_context ioc_;
  std::optional<boost::beast::tcp_stream> stream_;
  // Over stream_ while connected with TLS.
  std::unique_ptr<TlsStream> tls_stream_;
  boost::beast::flat_buffer buffer_;
};

/// A bare TCP connection to 127.0.0.1, for sending bytes exactly as a test wants them.
class RawConnection {
 public:
  explicit RawConnection(uint16_t port);
  ~RawConnection();

  bool Open() const { return fd_ >= 0; }
  /// False when the bytes could not all be written (the server closed the connection).
  bool Send(std::string_view bytes);
  /// One answer of the server; Status 0 when none came within `bound`.
  HttpResponse ReadResponse(std::chrono::milliseconds bound = std::chrono::seconds(20));
  /// True when the server closes the connection within `bound`; what it sends first is
  /// discarded.
  bool WaitClosed(std::chrono::milliseconds bound = std::chrono::seconds(20));

 private:
  int fd_ = -1;
  std::string pending_;
};

/// "Authorization: Bearer <token>".
HttpHeaders Bearer(std::string_view token);

}  // namespace norvane::testing
