/*
 * Draws bytes from OpenSSL's RAND_bytes and shapes them into a version-4 UUID string or a random
 * alphanumeric string. Both functions return an error, not weaker output, when the generator
 * fails.
 */
#include "util/random.hpp"

#include <openssl/rand.h>

#include <array>
#include <cstdint>
#include <string_view>

namespace norvane {
namespace {

bool FillRandom(unsigned char* out, std::size_t size) {
  return RAND_bytes(out, static_cast<int>(size)) == 1;
}

// There are 62 characters here, so kAcceptBelow is 256 / 62 * 62 = 248. Bytes 248–255 are thrown
// away, and each character is reached by exactly four byte values.
constexpr std::string_view kAlphabet =
    "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
// The largest multiple of 62 that fits a byte; bytes at or above it are drawn again so every
// character is equally likely.
constexpr unsigned kAcceptBelow = 256 / kAlphabet.size() * kAlphabet.size();

}  // namespace

Result<std::string> NewUUID() {
  std::array<unsigned char, 16> b{};
  if (!FillRandom(b.data(), b.size())) return Fail("couldn't read random bytes for a UUID");
  // Sets the version nibble to 4 and the variant bits to binary 10, as RFC 4122 requires.
  b[6] = static_cast<unsigned char>((b[6] & 0x0f) | 0x40);
  b[8] = static_cast<unsigned char>((b[8] & 0x3f) | 0x80);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(36);
  for (std::size_t i = 0; i < b.size(); ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) out += '-';
    out += kHex[b[i] >> 4];
    out += kHex[b[i] & 0x0f];
  }
  return out;
}

Result<std::string> RandomString(std::size_t length) {
  std::string out;
  out.reserve(length);
  std::array<unsigned char, 64> buf{};
  // Refills 64 bytes at a time until enough accepted characters exist; about 3% of the bytes are
  // rejected.
  while (out.size() < length) {
    if (!FillRandom(buf.data(), buf.size())) return Fail("couldn't read random bytes");
    for (unsigned char c : buf) {
      if (c >= kAcceptBelow) continue;
      out += kAlphabet[c % kAlphabet.size()];
      if (out.size() == length) break;
    }
  }
  return out;
}

}  // namespace norvane
