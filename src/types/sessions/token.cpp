/*
 * Signs log-in token claims as a compact JWT and verifies and decodes such text back into claims.
 * Signing always uses the fixed HS256 header. Parsing splits the text into three dot-separated
 * parts, checks the header's algorithm, verifies the HMAC over the first two parts, and only then
 * decodes the claims. Malformed-text and signature failures are wrapped under kJwtParseErrorText,
 * while a claims shape failure returns the shared kErrJwtClaims error without its cause.
 */
#include "types/sessions/token.hpp"

#include <boost/json.hpp>

#include "util/crypto.hpp"
#include "util/json.hpp"

namespace norvane::types {
namespace bj = boost::json;

namespace {

// The fixed header text, base64url-encoded as the first part of every token signed here.
constexpr std::string_view kHeader = R"({"alg":"HS256","typ":"JWT"})";

std::unexpected<Error> ParseFailure(std::string cause) {
  return Wrap(kJwtParseErrorText, Error(std::move(cause)));
}

// The HMAC the header names; nullptr for any other algorithm, "none" included.
using HmacFn = std::string (*)(std::string_view, std::string_view);
HmacFn HmacFor(std::string_view alg) {
  if (alg == "HS256") return &crypto::HmacSha256;
  if (alg == "HS384") return &crypto::HmacSha384;
  if (alg == "HS512") return &crypto::HmacSha512;
  return nullptr;
}

}  // namespace

Result<std::string> Token::JWT(std::string_view secret) const {
  if (secret.empty()) return Fail("couldn't sign token: empty signing secret");
  std::string signing_input = crypto::Base64UrlEncode(kHeader);
  signing_input += '.';
  signing_input += crypto::Base64UrlEncode(jsonio::Serialize(ToJson(*this)));
  std::string signature = crypto::HmacSha256(secret, signing_input);
  // An empty HMAC result is taken as a signing failure rather than emitted as a token with an
  // empty signature.
  if (signature.empty()) return Fail("couldn't sign token");
  return signing_input + "." + crypto::Base64UrlEncode(signature);
}

log::Fields Token::Fields() const {
  return {{"user_id", UserID},
          {"session_id", SessionID},
          {"expiration_at", FormatRfc3339(Expires)},
          {"group", Group}};
}

Result<Token> ParseTokenFromJwt(std::string_view text, std::string_view secret) {
  if (secret.empty()) return ParseFailure("empty signing secret");
  auto first = text.find('.');
  // Finds exactly two dots: for "aa.bb.cc" first is 2 and second is 5; a text with one dot, or
  // with a third dot, fails here.
  auto second = first == std::string_view::npos ? first : text.find('.', first + 1);
  if (second == std::string_view::npos || text.find('.', second + 1) != std::string_view::npos) {
    return ParseFailure("token contains an invalid number of segments");
  }
  std::string_view header_b64 = text.substr(0, first);
  // The claims part runs from first + 1 for second - first - 1 bytes, so "aa.bb.cc" gives "bb",
  // and the signature part is "cc".
  std::string_view claims_b64 = text.substr(first + 1, second - first - 1);
  std::string_view signature_b64 = text.substr(second + 1);

  auto header_bytes = crypto::Base64UrlDecode(header_b64);
  if (!header_bytes) return Wrap(kJwtParseErrorText, Error::Wrap("header", header_bytes.error()));
  auto header = jsonio::Parse(*header_bytes);
  if (!header) return Wrap(kJwtParseErrorText, Error::Wrap("header", header.error()));
  if (!header->is_object()) return ParseFailure("header: expected an object");
  const bj::value* alg = header->get_object().if_contains("alg");
  if (alg == nullptr || !alg->is_string()) return ParseFailure("header names no algorithm");
  HmacFn hmac = HmacFor(std::string_view(alg->get_string().data(), alg->get_string().size()));
  // The header's text is not echoed: parse errors end up in logs.
  if (hmac == nullptr) return ParseFailure("unexpected signing method");

  auto signature = crypto::Base64UrlDecode(signature_b64);
  if (!signature) return Wrap(kJwtParseErrorText, Error::Wrap("signature", signature.error()));
  // The MAC covers the raw text up to the second dot, "aa.bb" in the example, exactly as it was
  // sent, not a re-encoding of the parsed header.
  std::string expected = hmac(secret, text.substr(0, second));
  if (expected.empty() || !crypto::ConstantTimeEqual(*signature, expected)) {
    return ParseFailure("signature is invalid");
  }

  // Claims are decoded only after the signature has verified.
  auto claims_bytes = crypto::Base64UrlDecode(claims_b64);
  if (!claims_bytes) return Wrap(kJwtParseErrorText, Error::Wrap("claims", claims_bytes.error()));
  auto claims = jsonio::Parse(*claims_bytes);
  if (!claims) return Wrap(kJwtParseErrorText, Error::Wrap("claims", claims.error()));

  Token token;
  // The cause is dropped so callers can recognise the shared error.
  if (!FromJson(*claims, token)) return Fail(kErrJwtClaims);
  if (!token.Valid()) return Fail(kErrInvalidJwt);
  return token;
}

bj::object ToJson(const Token& t) {
  return bj::object{{"user_id", t.UserID},
                    {"session_id", t.SessionID},
                    {"group", t.Group},
                    {"expires", jsonio::TimeValue(t.Expires)}};
}

Status FromJson(const bj::value& value, Token& out) {
  auto obj = jsonio::AsObject(value, "token claims");
  if (!obj) return Fail(obj.error());
  return jsonio::MemberReader(**obj)("user_id", out.UserID)("session_id", out.SessionID)(
             "group", out.Group)("expires", out.Expires)
      .Status();
}

}  // namespace norvane::types
