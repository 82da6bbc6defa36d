/*
 * TLS fixtures for tests. MakeTestCertificate runs the openssl command to write a one-day
 * self-signed EC certificate and key into a directory. TlsClientContext builds an Asio client
 * context that verifies the server against that certificate file and optionally narrows the
 * protocol versions and cipher suites.
 */
#include "support/tls_files.hpp"

#include <gtest/gtest.h>
#include <openssl/ssl.h>

#include <boost/asio/ssl/context.hpp>
#include <cstdlib>

namespace norvane::testing {

TestCertificate MakeTestCertificate(const std::filesystem::path& dir, const std::string& name) {
  const std::string certificate = (dir / (name + ".crt")).string();
  const std::string key = (dir / (name + ".key")).string();
  const std::string command =
      "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 1"
      " -subj /CN=127.0.0.1 -addext subjectAltName=IP:127.0.0.1 -keyout '" +
      key + "' -out '" + certificate + "' >'" + (dir / (name + ".openssl.log")).string() + "' 2>&1";
  if (std::system(command.c_str()) != 0) {
    ADD_FAILURE() << "couldn't make a test certificate: " << command;
    return {};
  }
  return {certificate, key};
}

std::shared_ptr<boost::asio::ssl::context> TlsClientContext(const std::string& certificate,
                                                            const TlsClientOffer& offer) {
  namespace ssl = boost::asio::ssl;
  auto context = std::make_shared<ssl::context>(ssl::context::tls_client);
  boost::system::error_code ec;
  context->load_verify_file(certificate, ec);
  EXPECT_FALSE(ec) << certificate << ": " << ec.message();
  // verify_peer makes the handshake fail unless the server's certificate checks out against the
  // one file loaded above.
  context->set_verify_mode(ssl::verify_peer, ec);
  SSL_CTX* native = context->native_handle();
  // Each bound is an OpenSSL version constant such as TLS1_2_VERSION; 0 leaves OpenSSL's default
  // for that bound.
  if (offer.MinVersion != 0) SSL_CTX_set_min_proto_version(native, offer.MinVersion);
  if (offer.MaxVersion != 0) SSL_CTX_set_max_proto_version(native, offer.MaxVersion);
  if (!offer.Ciphers.empty()) {
    EXPECT_EQ(SSL_CTX_set_cipher_list(native, offer.Ciphers.c_str()), 1) << offer.Ciphers;
  }
  return context;
}

}  // namespace norvane::testing
