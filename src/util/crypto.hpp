#pragma once

#include <string>
#include <string_view>

#include "util/error.hpp"

namespace norvane::crypto {

/// The 64-byte SHA-512 digest of `data`.
std::string Sha512(std::string_view data);
/// The 32-byte HMAC-SHA256 of `data` keyed with `key`.
std::string HmacSha256(std::string_view key, std::string_view data);
/// The 48-byte HMAC-SHA384 and the 64-byte HMAC-SHA512.
std::string HmacSha384(std::string_view key, std::string_view data);
std::string HmacSha512(std::string_view key, std::string_view data);

/// Lower-case hexadecimal text of `bytes`.
std::string HexEncode(std::string_view bytes);
/// Bytes of hexadecimal text (either case); an error for odd lengths or other characters.
Result<std::string> HexDecode(std::string_view text);

/// URL-safe base64 without padding.
std::string Base64UrlEncode(std::string_view bytes);
/// Decodes URL-safe base64 without padding; an error for any other character, for padding and
/// for impossible lengths.
Result<std::string> Base64UrlDecode(std::string_view text);

/// Compares in time that depends only on the lengths, never on where the inputs differ.
bool ConstantTimeEqual(std::string_view a, std::string_view b);

}  // namespace norvane::crypto
