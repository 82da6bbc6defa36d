#include "api/http/connection_stream.hpp"

#include <boost/beast/websocket/ssl.hpp>

namespace norvane::api::http {

void ConnectionStream::AsyncHandshake(Done done) {
  std::get<Tls>(stream_).async_handshake(boost::asio::ssl::stream_base::server, std::move(done));
}

void ConnectionStream::AsyncShutdown(Done done) {
  std::get<Tls>(stream_).async_shutdown(std::move(done));
}

void ConnectionStream::TlsRead(boost::asio::mutable_buffer buffer, Transferred done) {
  std::get<Tls>(stream_).async_read_some(buffer, std::move(done));
}

void ConnectionStream::TlsWrite(boost::asio::const_buffer buffer, Transferred done) {
  std::get<Tls>(stream_).async_write_some(buffer, std::move(done));
}

void ConnectionStream::TlsTeardown(boost::beast::role_type role, Done done) {
  using boost::beast::websocket::async_teardown;
  async_teardown(role, std::get<Tls>(stream_), std::move(done));
}

void teardown(boost::beast::role_type role, ConnectionStream& stream,
              boost::beast::error_code& ec) {
  using boost::beast::websocket::teardown;
  std::visit([&](auto& s) { teardown(role, s, ec); }, stream.stream_);
}

}  // namespace norvane::api::http
