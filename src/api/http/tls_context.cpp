#include "api/http/tls_context.hpp"

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509err.h>

#include <boost/asio/ssl/context.hpp>
#include <string>

namespace norvane::api::http {
namespace ssl = boost::asio::ssl;

namespace {

// TLS 1.2 suites with forward secrecy and authenticated encryption; TLS 1.3 keeps OpenSSL's
// own list, which has only such suites.
constexpr const char* kTLS12Ciphers =
    "ECDHE-ECDSA-AES128-GCM-SHA256:ECDHE-RSA-AES128-GCM-SHA256:"
    "ECDHE-ECDSA-AES256-GCM-SHA384:ECDHE-RSA-AES256-GCM-SHA384:"
    "ECDHE-ECDSA-CHACHA20-POLY1305:ECDHE-RSA-CHACHA20-POLY1305";

Error OpenSSLError(const boost::system::error_code& ec) {
  // The library's reason text, e.g. "no start line" or "key values mismatch".
  std::string reason = ec.message();
  ERR_clear_error();
  return Error(reason.empty() ? "unknown TLS library error" : reason);
}

}  // namespace

Result<std::shared_ptr<ssl::context>> LoadTLSContext(const options::HTTPAPIOptions& options) {
  if (auto st = options::CheckTLSFiles(options); !st) return Fail(st.error());
  if (options.TLSCertificate.empty()) return nullptr;
  const std::string& certificate = options.TLSCertificate;
  const std::string& key = options.TLSPrivateKey;

  auto context = std::make_shared<ssl::context>(ssl::context::tls_server);
  SSL_CTX* native = context->native_handle();
  boost::system::error_code ec;
  context->set_options(ssl::context::default_workarounds | ssl::context::no_sslv2 |
                           ssl::context::no_sslv3 | ssl::context::no_tlsv1 |
                           ssl::context::no_tlsv1_1 | ssl::context::no_compression |
                           ssl::context::single_dh_use,
                       ec);
  SSL_CTX_set_options(native, SSL_OP_CIPHER_SERVER_PREFERENCE | SSL_OP_NO_RENEGOTIATION);
  if (ec || SSL_CTX_set_min_proto_version(native, TLS1_2_VERSION) != 1 ||
      SSL_CTX_set_cipher_list(native, kTLS12Ciphers) != 1) {
    ERR_clear_error();
    return Fail("couldn't set up TLS: the TLS library refused the protocol settings");
  }
  // An encrypted key would make the library ask for its pass phrase on the terminal, which a
  // service does not have: it fails to load instead.
  context->set_password_callback(
      [](std::size_t, ssl::context::password_purpose) { return std::string(); }, ec);

  if (context->use_certificate_chain_file(certificate, ec); ec) {
    return Wrap("couldn't load TLS certificate " + certificate, OpenSSLError(ec));
  }
  context->use_private_key_file(key, ssl::context::pem, ec);
  const bool mismatch =
      ec && ERR_GET_REASON(static_cast<unsigned long>(ec.value())) == X509_R_KEY_VALUES_MISMATCH;
  if (ec && !mismatch) return Wrap("couldn't load TLS private key " + key, OpenSSLError(ec));
  if (mismatch || SSL_CTX_check_private_key(native) != 1) {
    ERR_clear_error();
    return Fail("TLS private key " + key + " does not belong to certificate " + certificate);
  }
  return context;
}

}  // namespace norvane::api::http
