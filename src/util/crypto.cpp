/*
 * Wraps OpenSSL's SHA-512, HMAC and constant-time comparison, and adds hex and unpadded URL-safe
 * base64 codecs. Digest and MAC results are raw bytes in a std::string, and they come back empty
 * when OpenSSL fails. The three HMAC entry points differ only in the digest they hand to one
 * shared helper. Encoders cannot fail, while decoders return Result and refuse any character
 * outside their alphabet or any length that no encoding produces.
 */
#include "util/crypto.hpp"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <array>
#include <cstdint>

namespace norvane::crypto {
namespace {

// Writes into a buffer sized for the largest digest and keeps only the number of bytes OpenSSL
// reports: 32 for SHA-256, 48 for SHA-384 and 64 for SHA-512.
std::string Hmac(const EVP_MD* md, std::string_view key, std::string_view data) {
  std::array<unsigned char, EVP_MAX_MD_SIZE> out{};
  unsigned int size = 0;
  // A null key pointer with length 0 is refused by OpenSSL; any valid pointer will do.
  static const unsigned char kEmpty = 0;
  const void* key_ptr = key.empty() ? static_cast<const void*>(&kEmpty) : key.data();
  if (HMAC(md, key_ptr, static_cast<int>(key.size()),
           reinterpret_cast<const unsigned char*>(data.data()), data.size(), out.data(),
           &size) == nullptr) {
    return {};
  }
  return std::string(reinterpret_cast<const char*>(out.data()), size);
}

// The position of each character is its 6-bit value: 0–25 upper case, 26–51 lower case, 52–61
// digits, 62 '-' and 63 '_'. B64Value below must stay its exact inverse.
constexpr char kB64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

// Returns -1 for '+', '/', '=' and anything else outside this alphabet, so standard or padded
// base64 is refused.
int B64Value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '-') return 62;
  if (c == '_') return 63;
  return -1;
}

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

std::string Sha512(std::string_view data) {
  std::array<unsigned char, EVP_MAX_MD_SIZE> out{};
  unsigned int size = 0;
  if (EVP_Digest(data.data(), data.size(), out.data(), &size, EVP_sha512(), nullptr) != 1) {
    return {};
  }
  return std::string(reinterpret_cast<const char*>(out.data()), size);
}

std::string HmacSha256(std::string_view key, std::string_view data) {
  return Hmac(EVP_sha256(), key, data);
}
std::string HmacSha384(std::string_view key, std::string_view data) {
  return Hmac(EVP_sha384(), key, data);
}
std::string HmacSha512(std::string_view key, std::string_view data) {
  return Hmac(EVP_sha512(), key, data);
}

std::string HexEncode(std::string_view bytes) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (unsigned char c : bytes) {
    out += kHex[c >> 4];
    out += kHex[c & 0x0f];
  }
  return out;
}

Result<std::string> HexDecode(std::string_view text) {
  // Checked first so that text[i + 1] is always in range inside the loop.
  if (text.size() % 2 != 0) return Fail("invalid hexadecimal text: odd length");
  std::string out;
  out.reserve(text.size() / 2);
  for (std::size_t i = 0; i < text.size(); i += 2) {
    int hi = HexValue(text[i]);
    int lo = HexValue(text[i + 1]);
    if (hi < 0 || lo < 0) return Fail("invalid hexadecimal text");
    out += static_cast<char>((hi << 4) | lo);
  }
  return out;
}

std::string Base64UrlEncode(std::string_view bytes) {
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  std::size_t i = 0;
  auto at = [&](std::size_t k) {
    return static_cast<uint32_t>(static_cast<unsigned char>(bytes[k]));
  };
  for (; i + 3 <= bytes.size(); i += 3) {
    uint32_t n = (at(i) << 16) | (at(i + 1) << 8) | at(i + 2);
    out += kB64[(n >> 18) & 63];
    out += kB64[(n >> 12) & 63];
    out += kB64[(n >> 6) & 63];
    out += kB64[n & 63];
  }
  std::size_t rest = bytes.size() - i;
  // Leftover bytes get no '=' padding. One byte needs two characters (12 bits, the last 4 of them
  // zero), and two bytes need three characters. For example "M" (0x4D) becomes "TQ".
  if (rest == 1) {
    uint32_t n = at(i) << 16;
    out += kB64[(n >> 18) & 63];
    out += kB64[(n >> 12) & 63];
  } else if (rest == 2) {
    uint32_t n = (at(i) << 16) | (at(i + 1) << 8);
    out += kB64[(n >> 18) & 63];
    out += kB64[(n >> 12) & 63];
    out += kB64[(n >> 6) & 63];
  }
  return out;
}

Result<std::string> Base64UrlDecode(std::string_view text) {
  // A single trailing character holds only 6 bits, which is too few for a byte, while two or three
  // trailing characters yield one or two bytes.
  if (text.size() % 4 == 1) return Fail("invalid base64url text: impossible length");
  std::string out;
  out.reserve(text.size() / 4 * 3 + 2);
  uint32_t acc = 0;
  int bits = 0;
  // Shifts in six bits per character and emits a byte whenever eight are pending, after which bits
  // holds the count of still unused low bits.
  for (char c : text) {
    int v = B64Value(c);
    if (v < 0) return Fail("invalid base64url text: illegal character");
    acc = (acc << 6) | static_cast<uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out += static_cast<char>((acc >> bits) & 0xff);
    }
  }
  // Leftover bits must be zero, so each byte string has exactly one encoding.
  if ((acc & ((1u << bits) - 1)) != 0) return Fail("invalid base64url text: trailing bits");
  return out;
}

// Differing lengths return at once, so only the lengths affect timing. Empty views return before
// CRYPTO_memcmp could be given their possibly null data pointers.
bool ConstantTimeEqual(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  if (a.empty()) return true;
  return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace norvane::crypto
