#pragma once

#include <boost/json/fwd.hpp>
#include <string>
#include <string_view>

#include "log/logger.hpp"
#include "types/users/user.hpp"
#include "util/error.hpp"
#include "util/time.hpp"

namespace norvane::types {

/// Failures of ParseTokenFromJwt. A parse failure wraps its cause, so its text starts with
/// kJwtParseErrorText.
inline constexpr std::string_view kJwtParseErrorText = "unable to parse authorization jwt";
inline const Error kErrInvalidJwt{"invalid jwt token"};
inline const Error kErrJwtClaims{"unable to cast JWT claims"};

/// The claims of the signed log-in token.
struct Token {
  std::string UserID;
  std::string SessionID;
  types::Group Group;
  /// Not checked when parsing: the session decides expiry.
  TimePoint Expires{};

  /// The compact JWS: HS256 over base64url(header) "." base64url(claims), keyed with `secret`.
  /// An empty secret is refused: anyone could forge such a token.
  Result<std::string> JWT(std::string_view secret) const;
  /// Always succeeds: no claim is checked on parsing.
  Status Valid() const { return Ok(); }
  /// "user_id", "session_id", "expiration_at", "group".
  log::Fields Fields() const;
  friend bool operator==(const Token&, const Token&) = default;
};

/// The claims of a signed token text. Only an HMAC signature under the algorithm the header
/// names (HS256, HS384, HS512) that verifies with `secret` is accepted; "none", RSA, EC, a bad
/// signature, a malformed text or an empty secret fail with kJwtParseErrorText; claims of another
/// shape fail with kErrJwtClaims.
Result<Token> ParseTokenFromJwt(std::string_view text, std::string_view secret);

boost::json::object ToJson(const Token& token);
Status FromJson(const boost::json::value& value, Token& out);

}  // namespace norvane::types
