// HTTPS on the real server with a self-signed certificate made by the openssl command: the API
// over TLS, what the server refuses to speak, and the files it refuses to start with.

#include <openssl/ssl.h>

#include <gtest/gtest.h>

#include <boost/asio/ssl/context.hpp>
#include <chrono>
#include <cstdlib>
#include <fstream>

#include "api/http/http_test_base.hpp"
#include "support/tls_files.hpp"
#include "support/wait.hpp"

namespace norvane::testing {
namespace {

using namespace std::chrono_literals;
namespace bhttp = boost::beast::http;

// The fixture makes a self-signed certificate and key under the test directory and remembers one
// line of the key's text. It also builds a client context from the certificate. Each test starts
// the server with TlsOptions or its own variant.
class TlsTest : public HttpTest {
 public:
  void SetUp() override {
    HttpTest::SetUp();
    tls_dir_ = dir_ / "tls";
    std::filesystem::create_directories(tls_dir_);
    certificate_ = MakeTestCertificate(tls_dir_);
    ASSERT_FALSE(certificate_.Certificate.empty());
    // The key's own text must never reach a log or an error.
    std::ifstream key(certificate_.PrivateKey);
    std::string header;
    std::getline(key, header);
    // The first line of the PEM file is its header. The second is the first line of encoded key
    // material, kept as a sample to search for in logs and messages.
    std::getline(key, key_text_);
    ASSERT_FALSE(key_text_.empty());
    Remember(key_text_);
    client_tls_ = TlsClientContext(certificate_.Certificate);
  }

  // These are the default options with both files set. Tests that need a mismatched or missing
  // pair set these two fields themselves.
  options::HTTPAPIOptions TlsOptions() const {
    auto o = Options();
    o.TLSCertificate = certificate_.Certificate;
    o.TLSPrivateKey = certificate_.PrivateKey;
    return o;
  }

  std::filesystem::path tls_dir_;
  TestCertificate certificate_;
  std::string key_text_;
};

TEST_F(TlsTest, ServesTheAPIOverHttps) {
  StartServer(TlsOptions());
  auto health = Client().Get("/health");
  EXPECT_EQ(health.Status, 200);
  // The body is compared exactly, so only the postgresql dependency is reported.
  EXPECT_EQ(health.Body, R"({"postgresql":{"status":true}})");

  const std::string admin = LogInAs("admin");
  ASSERT_FALSE(admin.empty());
  EXPECT_EQ(Client().Get("/v1/users", admin).Status, 200);
  // A changed token is refused with 401 over TLS, the same as over plain HTTP.
  EXPECT_EQ(Client().Get("/v1/users", "not-" + admin).Status, 401);
  EXPECT_TRUE(Client().Connected()) << "the connection is kept alive over TLS";

  // A streamed (chunked) answer goes through the same TLS layer.
  StoreDevice("tls device");
  auto csv = Client().Get("/v1/events/export", admin);
  EXPECT_EQ(csv.Status, 200) << csv.Body;
  EXPECT_EQ(csv.Header("Transfer-Encoding"), "chunked");
  EXPECT_FALSE(csv.Body.empty());

  // A connection the client ends with its answer is closed politely and nothing is lost.
  auto last = Client().Send(bhttp::verb::get, "/health", {}, {{"Connection", "close"}});
  EXPECT_EQ(last.Status, 200);
  EXPECT_TRUE(last.Closed);
  EXPECT_TRUE(WaitFor([&] { return server_->ConnectionCount() == 0; }));
  EXPECT_EQ(http_sink_->Count("TLS handshake failed"), 0u);
}

// name labels the test instance through PrintTo and the name generator; offer gives the client's
// version range and cipher list.
struct Offer {
  std::string_view name;
  TlsClientOffer offer;
  bool accepted;
  friend void PrintTo(const Offer& o, std::ostream* os) { *os << o.name; }
};

class TlsHandshake : public TlsTest, public ::testing::WithParamInterface<Offer> {};

TEST_P(TlsHandshake, AcceptsOnlyModernProtocolsAndCiphers) {
  StartServer(TlsOptions());
  // A separate client context and HttpClient are limited to the offer, against the same port.
  auto offered = TlsClientContext(certificate_.Certificate, GetParam().offer);
  HttpClient client(Port(), *offered);
  auto health = client.Get("/health");
  if (GetParam().accepted) {
    EXPECT_EQ(health.Status, 200);
    return;
  }
  // Status 0 means no HTTP answer arrived. The handshake failure is waited for because its single
  // log entry may be written after the client gives up.
  EXPECT_EQ(health.Status, 0);
  EXPECT_TRUE(WaitFor([&] { return http_sink_->Count("TLS handshake failed") == 1; }));
  EXPECT_EQ(Client().Get("/health").Status, 200) << "the server goes on serving";
}

INSTANTIATE_TEST_SUITE_P(
    Clients, TlsHandshake,
    ::testing::Values(
        Offer{"tls1_3", {TLS1_3_VERSION, TLS1_3_VERSION, ""}, true},
        Offer{"tls1_2_chacha20",
              {TLS1_2_VERSION, TLS1_2_VERSION, "ECDHE-ECDSA-CHACHA20-POLY1305"},
              true},
        Offer{"tls1_2_aes_gcm",
              {TLS1_2_VERSION, TLS1_2_VERSION, "ECDHE-ECDSA-AES256-GCM-SHA384"},
              true},
        // Offers the library would make if the server let it: the lowered security level
        // makes the client really try.
        Offer{"tls1_2_cbc",
              {TLS1_2_VERSION, TLS1_2_VERSION, "ECDHE-ECDSA-AES128-SHA256:@SECLEVEL=0"},
              false},
        Offer{"tls1_1", {TLS1_1_VERSION, TLS1_1_VERSION, "DEFAULT:@SECLEVEL=0"}, false}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(TlsTest, WhatIsNotTlsGetsNoAnswerWithinTheHandshakeDeadline) {
  auto o = TlsOptions();
  // The header timeout also bounds the handshake. A plain HTTP request and a connection that sends
  // nothing must both be closed without an answer.
  o.ReadHeaderTimeout = 500ms;
  StartServer(o);
  struct Case {
    std::string_view name;
    std::string_view bytes;
  };
  for (const auto& c : {Case{"plain_http", "GET /health HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"},
                        Case{"silent", ""}}) {
    RawConnection raw(Port());
    ASSERT_TRUE(raw.Open()) << c.name;
    if (!c.bytes.empty()) {
      ASSERT_TRUE(raw.Send(c.bytes)) << c.name;
    }
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(raw.ReadResponse(5s).Status, 0) << c.name;
    EXPECT_TRUE(raw.WaitClosed(5s)) << c.name;
    // The time spent must be under the client's own 5 s wait, so the server's deadline, not the
    // client's, ended the connection.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 5s) << c.name;
  }
  EXPECT_EQ(Client().Get("/health").Status, 200);
}

// Each bad pair must be refused at Listen with a message that starts with the case's prefix. What
// follows the ": " is the library's reason and is not fixed.
TEST_F(TlsTest, BadFilesFailToListenWithTheirReason) {
  const auto other = MakeTestCertificate(tls_dir_, "other");
  const std::string locked = (tls_dir_ / "locked.key").string();
  // This makes a pass-phrase-protected copy of the key with the openssl command; a non-zero exit
  // stops the test.
  const std::string lock_command = "openssl pkey -in '" + certificate_.PrivateKey +
                                   "' -aes256 -passout pass:x9-Locked -out '" + locked + "'";
  ASSERT_EQ(std::system(lock_command.c_str()), 0) << lock_command;
  const std::string absent = (tls_dir_ / "absent.pem").string();
  const std::string& cert = certificate_.Certificate;
  const std::string& key = certificate_.PrivateKey;
  struct Case {
    std::string name;
    std::string certificate;
    std::string key;
    std::string error;
  };
  const Case cases[] = {
      {"only_certificate", cert, "",
       "api.http.tls_certificate is set without api.http.tls_private_key"},
      {"only_key", "", key, "api.http.tls_private_key is set without api.http.tls_certificate"},
      {"certificate_missing", absent, key, "couldn't load TLS certificate " + absent + ": "},
      {"key_missing", cert, absent, "couldn't load TLS private key " + absent + ": "},
      {"key_is_a_certificate", cert, cert, "couldn't load TLS private key " + cert + ": "},
      // Never a pass-phrase prompt: a service has no terminal to answer it.
      {"key_encrypted", cert, locked, "couldn't load TLS private key " + locked + ": "},
      {"key_of_another_certificate", cert, other.PrivateKey,
       "TLS private key " + other.PrivateKey + " does not belong to certificate " + cert},
  };
  for (const auto& c : cases) {
    auto o = Options();
    o.TLSCertificate = c.certificate;
    o.TLSPrivateKey = c.key;
    // The server is built directly rather than with StartServer, so a failed Listen can be
    // inspected and nothing else starts.
    auto server = api::http::Server::Init("norvane: version text", o, processor_, log::Discard(),
                                          images_, {}, images_, sessions_, log::Discard());
    auto listening = server->Listen();
    ASSERT_FALSE(listening) << c.name;
    const std::string& message = listening.error().Message();
    // rfind with position 0 is a prefix check: a result of 0 means the message begins with the
    // expected text.
    EXPECT_EQ(message.rfind(c.error, 0), 0u) << c.name << ": " << message;
    // The key's text never appears in the message, not even when the key file itself is the one
    // named.
    EXPECT_EQ(message.find(key_text_), std::string::npos) << c.name;
    // An empty Endpoint shows that nothing is bound after the failure.
    EXPECT_FALSE(server->Endpoint()) << c.name << ": nothing listens";
  }
}

}  // namespace
}  // namespace norvane::testing
