#include "api/http/connection_stream.hpp"

#include <boost/asio/bind_executor.hpp>
#include <boost/beast/websocket/ssl.hpp>

namespace norvane::api::http {

namespace {

// The TLS layer's operations post to the handler's executor with properties the erased
// handler's executor does not offer here, so the handler runs by way of the stream's own
// executor: the strand every caller of this stream runs on.
template <class... Args>
auto OnStrand(const ConnectionStream::executor_type& executor,
              boost::asio::any_completion_handler<void(Args...)> done) {
  return boost::asio::bind_executor(
      executor, [done = std::move(done)](Args... args) mutable { std::move(done)(args...); });
}

}  // namespace

void ConnectionStream::AsyncHandshake(Done done) {
  std::get<Tls>(stream_).async_handshake(boost::asio::ssl::stream_base::server,
                                         OnStrand(executor_, std::move(done)));
}

void ConnectionStream::AsyncShutdown(Done done) {
  std::get<Tls>(stream_).async_shutdown(OnStrand(executor_, std::move(done)));
}

void ConnectionStream::TlsRead(boost::asio::mutable_buffer buffer, Transferred done) {
  std::get<Tls>(stream_).async_read_some(buffer, OnStrand(executor_, std::move(done)));
}

void ConnectionStream::TlsWrite(boost::asio::const_buffer buffer, Transferred done) {
  std::get<Tls>(stream_).async_write_some(buffer, OnStrand(executor_, std::move(done)));
}

void ConnectionStream::TlsTeardown(boost::beast::role_type role, Done done) {
  using boost::beast::websocket::async_teardown;
  async_teardown(role, std::get<Tls>(stream_), OnStrand(executor_, std::move(done)));
}

void teardown(boost::beast::role_type role, ConnectionStream& stream,
              boost::beast::error_code& ec) {
  using boost::beast::websocket::teardown;
  std::visit([&](auto& s) { teardown(role, s, ec); }, stream.stream_);
}

}  // namespace norvane::api::http
