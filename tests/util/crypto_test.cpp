/*
 * Checks the crypto helpers against fixed expected outputs and edge inputs: digests and HMACs
 * rendered through HexEncode, unpadded URL-safe base64 both ways, hex round trips, and
 * ConstantTimeEqual on equal, differing, shorter and NUL-bearing inputs.
 */
#include "util/crypto.hpp"

#include <gtest/gtest.h>

namespace norvane::crypto {
namespace {

TEST(Crypto, KnownDigests) {
  EXPECT_EQ(HexEncode(Sha512("")),
            "cf83e1357eefb8bdf1542850d66d8007d620e4050b5715dc83f4a921d36ce9ce"
            "47d0d13c5d85f2b0ff8318d2877eec2f63b931bd47417a81a538327af927da3e");
  // RFC 4231 test case 2.
  EXPECT_EQ(HexEncode(HmacSha256("Jefe", "what do ya want for nothing?")),
            "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843");
  EXPECT_EQ(HexEncode(HmacSha512("Jefe", "what do ya want for nothing?")),
            "164b7a7bfcf819e2e395fbe73b56e0a387bd64222e831fd610270cd7ea250554"
            "9758bf75c05a994a6d034f65f8f0e6fdcaeab1a34d4a6b4b636e070a38bce737");
  // Only the length is checked here: 48 bytes is the SHA-384 output size.
  EXPECT_EQ(HmacSha384("k", "d").size(), 48u);
}

TEST(Crypto, Base64UrlRoundTripsEveryTailLength) {
  struct Case {
    std::string bytes;
    std::string text;
  };
  // Lengths 0 to 4 cover each leftover after whole three-byte groups: "foob" is one group as
  // "Zm9v" plus one byte as two characters, with no padding.
  for (const auto& c : {Case{"", ""}, Case{"f", "Zg"}, Case{"fo", "Zm8"}, Case{"foo", "Zm9v"},
                        Case{"foob", "Zm9vYg"}, Case{"\xfb\xff\xbf", "-_-_"},
                        Case{std::string("\0\x01", 2), "AAE"}}) {
    EXPECT_EQ(Base64UrlEncode(c.bytes), c.text);
    auto back = Base64UrlDecode(c.text);
    ASSERT_TRUE(back) << c.text;
    EXPECT_EQ(*back, c.bytes);
  }
}

TEST(Crypto, Base64UrlRefusesOtherAlphabetsPaddingAndLooseBits) {
  // "Zh" and "Zm9" have valid lengths but leave non-zero bits in the unused tail of their last
  // character, which "Zm8" does not.
  for (std::string_view bad : {"Zm9v+g", "Zm9v/g", "Zg==", "Z", "Zm9vY", "Zh", "Zm9", "Zm 9v"}) {
    EXPECT_FALSE(Base64UrlDecode(bad)) << bad;
  }
  EXPECT_TRUE(Base64UrlDecode("Zm8"));
}

TEST(Crypto, Hex) {
  EXPECT_EQ(HexEncode(std::string("\x00\xab\xff", 3)), "00abff");
  EXPECT_EQ(*HexDecode("00ABff"), std::string("\x00\xab\xff", 3));
  for (std::string_view bad : {"abc", "zz", "0g"}) EXPECT_FALSE(HexDecode(bad)) << bad;
}

TEST(Crypto, ConstantTimeEqual) {
  EXPECT_TRUE(ConstantTimeEqual("", ""));
  EXPECT_TRUE(ConstantTimeEqual("abc", "abc"));
  EXPECT_FALSE(ConstantTimeEqual("abc", "abd"));
  EXPECT_FALSE(ConstantTimeEqual("abc", "ab"));
  // Built with explicit lengths so the embedded NUL is compared as a byte instead of ending the
  // text.
  EXPECT_FALSE(ConstantTimeEqual(std::string_view("a\0b", 3), std::string_view("a\0c", 3)));
}

}  // namespace
}  // namespace norvane::crypto
