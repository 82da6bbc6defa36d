/*
 * Tests signing a session Token as a compact JWT and parsing one back. JWT signs with HS256 under
 * a shared secret. ParseTokenFromJwt checks the header's HMAC algorithm and verifies the signature
 * under it, and every refusal shown produces an error message with the same prefix. Expiry is not
 * checked while parsing. Claims of the wrong type fail with kErrJwtClaims, and an empty secret is
 * refused for both signing and parsing.
 */
#include "types/sessions/token.hpp"

#include <gtest/gtest.h>

#include "types/sessions/session.hpp"
#include "util/crypto.hpp"

namespace norvane::types {
namespace {

using std::chrono::hours;

const std::string kSecret = "a-signing-secret";

Token AToken() {
  return Token{.UserID = "user-1",
               .SessionID = "Ab3dEf6hIj9kLm2nOp5q",
               .Group = "operator",
               .Expires = *ParseRfc3339("2030-01-01T00:00:00.5Z")};
}

std::string B64(std::string_view s) {
  return crypto::Base64UrlEncode(s);
}

// A token with the given header and claims, signed with HS256 under `secret`.
std::string Signed(std::string_view header, std::string_view claims,
                   const std::string& secret = kSecret) {
  // The signing input is the two encoded parts joined by a dot, so the signature covers exactly
  // what precedes the last dot.
  std::string input = B64(header) + "." + B64(claims);
  return input + "." + B64(crypto::HmacSha256(secret, input));
}

TEST(Token, SignsAndParsesBack) {
  auto text = AToken().JWT(kSecret);
  ASSERT_TRUE(text) << text.error().Message();
  // The header part must be the encoding of exactly this JSON text, keys in this order.
  EXPECT_EQ(text->substr(0, text->find('.')), B64(R"({"alg":"HS256","typ":"JWT"})"));

  auto parsed = ParseTokenFromJwt(*text, kSecret);
  ASSERT_TRUE(parsed) << parsed.error().Message();
  EXPECT_EQ(*parsed, AToken());
}

TEST(Token, ExpiryIsLeftToTheSession) {
  Token old = AToken();
  // Set a day in the past: parsing still succeeds and keeps the value, leaving the expiry check to
  // the session.
  old.Expires = Clock::now() - hours(24);
  auto parsed = ParseTokenFromJwt(*old.JWT(kSecret), kSecret);
  ASSERT_TRUE(parsed);
  EXPECT_EQ(parsed->Expires, old.Expires);
}

// RFC 7515, appendix A.1: the HMAC SHA-256 example with its published key and signature.
TEST(Token, MatchesThePublishedHmacExample) {
  // The key and token are fixed external values; both the computed signature and the parse must
  // agree with them.
  auto key = crypto::Base64UrlDecode(
      "AyM1SysPpbyDfgZld3umj1qzKObwVMkoqQ-EstJQLr_T-1qS0gZH75aKtMN3Yj0iPS4hcgUuTwjAzZr1Z9CAow");
  ASSERT_TRUE(key);
  const std::string input =
      "eyJ0eXAiOiJKV1QiLA0KICJhbGciOiJIUzI1NiJ9"
      "."
      "eyJpc3MiOiJqb2UiLA0KICJleHAiOjEzMDA4MTkzODAsDQogImh0dHA6Ly9leGFtcGxlLmNvbS9pc19yb290Ijp0cnVl"
      "fQ";
  const std::string signature = "dBjftJeZ4CVP-mB92K27uhbUJU1p1r_wW1gFWFOEjXk";
  EXPECT_EQ(B64(crypto::HmacSha256(*key, input)), signature);

  auto parsed = ParseTokenFromJwt(input + "." + signature, *key);
  ASSERT_TRUE(parsed) << parsed.error().Message();
  EXPECT_EQ(parsed->UserID, "") << "claims of its own are simply absent";
  // The same token is refused under a different secret.
  EXPECT_FALSE(ParseTokenFromJwt(input + "." + signature, kSecret));
}

TEST(Token, RefusesEverythingButAVerifiedHmac) {
  const std::string claims = R"({"user_id":"admin-id","session_id":"s","group":"admin"})";
  const std::string good = *AToken().JWT(kSecret);
  const std::string input = good.substr(0, good.rfind('.'));
  std::string flipped = good;
  flipped.back() = flipped.back() == 'A' ? 'B' : 'A';

  struct Case {
    std::string name;
    std::string token;
  };
  // Every case carries admin claims, and none may parse: unsigned or non-HMAC algorithms, a
  // missing or non-text alg, a wrong key, a signature of other content, the wrong number of parts,
  // trailing padding, and parts that are not JSON objects.
  const std::vector<Case> cases{
      {"alg_none_unsigned", B64(R"({"alg":"none","typ":"JWT"})") + "." + B64(claims) + "."},
      {"alg_none_with_hmac", Signed(R"({"alg":"none"})", claims)},
      {"alg_none_capitals", B64(R"({"alg":"None"})") + "." + B64(claims) + "."},
      {"rsa", Signed(R"({"alg":"RS256","typ":"JWT"})", claims)},
      {"ec", Signed(R"({"alg":"ES256","typ":"JWT"})", claims)},
      {"no_alg", Signed(R"({"typ":"JWT"})", claims)},
      {"alg_not_text", Signed(R"({"alg":256})", claims)},
      {"wrong_secret", Signed(R"({"alg":"HS256"})", claims, "another-secret")},
      {"flipped_signature", flipped},
      {"signature_of_other_claims",
       B64(R"({"alg":"HS256","typ":"JWT"})") + "." + B64(claims) + good.substr(good.rfind('.'))},
      {"missing_signature", input + "."},
      {"two_parts", input},
      {"four_parts", good + ".x"},
      {"padding", good + "="},
      {"header_not_json", Signed("alg=HS256", claims)},
      {"header_array", Signed("[]", claims)},
      {"claims_not_json", Signed(R"({"alg":"HS256"})", "{user_id:1}")},
      {"empty", ""},
      {"dots_only", ".."},
  };
  for (const auto& c : cases) {
    auto parsed = ParseTokenFromJwt(c.token, kSecret);
    ASSERT_FALSE(parsed) << c.name;
    // rfind at position 0 checks that the message starts with the shared prefix.
    EXPECT_EQ(parsed.error().Message().rfind("unable to parse authorization jwt: ", 0), 0u)
        << c.name << ": " << parsed.error().Message();
  }
}

TEST(Token, OtherHmacSizesNamedByTheHeaderAreAccepted) {
  const std::string claims = R"({"user_id":"u","session_id":"s","group":"admin"})";
  std::string input = B64(R"({"alg":"HS512","typ":"JWT"})") + "." + B64(claims);
  // An HS512 header is verified with HMAC SHA-512. An HS256 signature under that same header is
  // refused.
  auto parsed = ParseTokenFromJwt(input + "." + B64(crypto::HmacSha512(kSecret, input)), kSecret);
  ASSERT_TRUE(parsed) << parsed.error().Message();
  EXPECT_EQ(parsed->Group, "admin");
  EXPECT_FALSE(ParseTokenFromJwt(input + "." + B64(crypto::HmacSha256(kSecret, input)), kSecret))
      << "the signature must be of the algorithm the header names";
}

TEST(Token, ClaimsOfAnotherShape) {
  // A numeric user_id, an unparsable expiry and an array are all correctly signed but have the
  // wrong shape.
  for (std::string_view claims : {R"({"user_id":5})", R"({"expires":"tomorrow"})", R"([1])"}) {
    auto parsed = ParseTokenFromJwt(Signed(R"({"alg":"HS256"})", claims), kSecret);
    ASSERT_FALSE(parsed) << claims;
    EXPECT_TRUE(parsed.error().Is(kErrJwtClaims)) << parsed.error().Message();
  }
}

TEST(Token, EmptySecretIsRefused) {
  // Signing with an empty secret fails, and a token signed with an empty key is refused even when
  // that same empty key is supplied.
  EXPECT_FALSE(AToken().JWT(""));
  std::string forged = Signed(R"({"alg":"HS256"})", R"({"group":"admin"})", "");
  EXPECT_FALSE(ParseTokenFromJwt(forged, ""));
}

TEST(Token, LogFieldsCarryNoSignature) {
  log::Fields f = AToken().Fields();
  std::vector<std::string> keys;
  for (const auto& field : f) keys.push_back(field.key);
  // The logged fields hold no signature or secret, and expiry is logged as expiration_at.
  EXPECT_EQ(keys, (std::vector<std::string>{"user_id", "session_id", "expiration_at", "group"}));
  EXPECT_TRUE(AToken().Valid());
}

TEST(Session, ExpiryAndFields) {
  Session s{.UserID = "u", .SessionID = "s", .ExpirationAt = Clock::now() + hours(1)};
  EXPECT_FALSE(s.Expired());
  s.ExpirationAt = Clock::now() - std::chrono::seconds(1);
  EXPECT_TRUE(s.Expired());

  std::vector<std::string> keys;
  for (const auto& field : s.Fields()) keys.push_back(field.key);
  EXPECT_EQ(keys, (std::vector<std::string>{"user_id", "session_id", "expiration_at"}));

  s.User = User{.ID = "u", .Username = "anna"};
  keys.clear();
  for (const auto& field : s.Fields()) keys.push_back(field.key);
  // With a User attached, its fields come first, so user_id appears twice: once from the user and
  // once from the session.
  EXPECT_EQ(keys, (std::vector<std::string>{"user_id", "user_name", "user_enabled", "user_hidden",
                                            "user_id", "session_id", "expiration_at"}));
}

}  // namespace
}  // namespace norvane::types
