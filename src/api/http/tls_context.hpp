#pragma once

#include <memory>

#include "config/options.hpp"
#include "util/error.hpp"

namespace boost::asio::ssl {
class context;
}

namespace norvane::api::http {

/// The server side of TLS from api.http.tls_certificate and api.http.tls_private_key: TLS 1.2
/// and newer, forward-secret AEAD ciphers only, the server's cipher order, no compression and no
/// renegotiation. Null when neither file is set; an error when only one is, when a file cannot
/// be read or when the key does not belong to the certificate. Errors name the files, never
/// their contents.
Result<std::shared_ptr<boost::asio::ssl::context>> LoadTLSContext(
    const options::HTTPAPIOptions& options);

}  // namespace norvane::api::http
