#pragma once

#include <filesystem>
#include <memory>
#include <string>

namespace boost::asio::ssl {
class context;
}

namespace norvane::testing {

/// A self-signed certificate for 127.0.0.1 (valid for a day) and its unencrypted P-256 key.
struct TestCertificate {
  std::string Certificate;
  std::string PrivateKey;
};

/// Writes "<name>.crt" and "<name>.key" into `dir` with the openssl command; a test failure and
/// empty paths when the command fails.
TestCertificate MakeTestCertificate(const std::filesystem::path& dir,
                                    const std::string& name = "server");

/// What a client offers; zero versions and empty lists leave the library's defaults.
struct TlsClientOffer {
  int MinVersion = 0;
  int MaxVersion = 0;
  /// TLS 1.2 and older suites, in OpenSSL's cipher-list syntax.
  std::string Ciphers;
};

/// A client context that trusts `certificate` alone and refuses a server that does not show it.
std::shared_ptr<boost::asio::ssl::context> TlsClientContext(const std::string& certificate,
                                                            const TlsClientOffer& offer = {});

}  // namespace norvane::testing
