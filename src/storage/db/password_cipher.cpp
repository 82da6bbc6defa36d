/*
 * Encrypts and decrypts passwords with AES-256-GCM through OpenSSL. Each value is packed as a
 * fresh 12-byte nonce, the ciphertext and the 16-byte tag, base64-encoded behind kPrefix. Decrypt
 * returns any value without the prefix untouched, so plain values stored earlier still read. The
 * Params methods parse a JSON object text and pass only its non-empty string "password" member
 * through Encrypt or Decrypt; every other input comes back as given. A cipher can only be built
 * through FromHexKey, which checks the key text first.
 */
#include "storage/db/password_cipher.hpp"

#include <openssl/evp.h>
#include <openssl/rand.h>

#include <boost/json.hpp>
#include <memory>
#include <vector>

namespace norvane::storage::db {
namespace {

// GCM nonce length; Encrypt draws a new one from RAND_bytes for every value and stores it in front
// of the ciphertext, where Decrypt reads it back.
constexpr size_t kNonceSize = 12;
constexpr size_t kTagSize = 16;
constexpr std::string_view kPasswordKey = "password";

using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)>;

// Maps one hexadecimal digit of either case to 0..15; -1 marks any other character so FromHexKey
// can reject the key.
int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string Base64(const std::vector<unsigned char>& bytes) {
  // The extra byte is for the NUL that EVP_EncodeBlock writes after its output: 33 bytes give 4*11
  // = 44 characters in a 45-byte buffer, cut back to 44 by the resize below.
  std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), bytes.data(),
                          static_cast<int>(bytes.size()));
  out.resize(n);
  return out;
}

Result<std::vector<unsigned char>> FromBase64(std::string_view text) {
  if (text.empty() || text.size() % 4 != 0) return Fail("malformed encrypted value");
  std::vector<unsigned char> out(text.size() / 4 * 3);
  int n = EVP_DecodeBlock(out.data(), reinterpret_cast<const unsigned char*>(text.data()),
                          static_cast<int>(text.size()));
  if (n < 0) return Fail("malformed encrypted value");
  // EVP_DecodeBlock counts "=" padding as decoded zero bytes, so they are taken off: 32 bytes
  // encode to 44 characters ending in one "=", which decode to 33 and are cut to 32.
  size_t padding = text.ends_with("==") ? 2 : text.ends_with("=") ? 1 : 0;
  out.resize(static_cast<size_t>(n) - padding);
  return out;
}

// Applies `change` to the "password" member of a JSON object text, if it has a string one.
template <class F>
Result<std::string> WithPassword(std::string_view json, F change) {
  boost::system::error_code ec;
  boost::json::value doc = boost::json::parse(json, ec);
  // Text that fails to parse, or is not an object, is handed back as it came rather than reported
  // as an error.
  if (ec || !doc.is_object()) return std::string(json);
  auto& obj = doc.as_object();
  auto* password = obj.if_contains(kPasswordKey);
  if (!password || !password->is_string() || password->as_string().empty()) {
    return std::string(json);
  }
  auto changed = change(std::string_view(password->as_string()));
  if (!changed) return Fail(changed.error());
  *password = *changed;
  // The whole document is serialized again, so spacing in the result can differ from the input
  // even though only the password changed.
  return boost::json::serialize(doc);
}

}  // namespace

Result<PasswordCipher> PasswordCipher::FromHexKey(std::string_view hex_key) {
  if (hex_key.empty()) {
    return Fail(
        "postgres.encryption_key is not set: controller passwords are stored encrypted and need "
        "a key of 64 hexadecimal digits");
  }
  std::array<unsigned char, 32> key{};
  if (hex_key.size() != 64) {
    return Fail("postgres.encryption_key must be 64 hexadecimal digits (256 bits)");
  }
  // Two digits per byte, high digit first: "a7" gives 10*16+7 = 167.
  for (size_t i = 0; i < key.size(); ++i) {
    int hi = HexValue(hex_key[2 * i]);
    int lo = HexValue(hex_key[2 * i + 1]);
    if (hi < 0 || lo < 0) {
      return Fail("postgres.encryption_key must be 64 hexadecimal digits (256 bits)");
    }
    key[i] = static_cast<unsigned char>(hi * 16 + lo);
  }
  return PasswordCipher(key);
}

Result<std::string> PasswordCipher::Encrypt(std::string_view plain) const {
  // GCM adds no padding, so the ciphertext is as long as the plain text: a 5-byte password needs
  // 12+5+16 = 33 bytes.
  std::vector<unsigned char> out(kNonceSize + plain.size() + kTagSize);
  if (RAND_bytes(out.data(), kNonceSize) != 1) return Fail("unable to make a nonce");
  CipherCtx ctx(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
  int len = 0;
  if (!ctx ||
      EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, key_.data(), out.data()) != 1 ||
      EVP_EncryptUpdate(ctx.get(), out.data() + kNonceSize, &len,
                        reinterpret_cast<const unsigned char*>(plain.data()),
                        static_cast<int>(plain.size())) != 1 ||
      EVP_EncryptFinal_ex(ctx.get(), out.data() + kNonceSize + len, &len) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, kTagSize,
                          out.data() + kNonceSize + plain.size()) != 1) {
    return Fail("unable to encrypt password");
  }
  return std::string(kPrefix) + Base64(out);
}

Result<std::string> PasswordCipher::Decrypt(std::string_view stored) const {
  // A value without the prefix is taken as plain text from before encryption and returned as
  // stored.
  if (!stored.starts_with(kPrefix)) return std::string(stored);
  auto bytes = FromBase64(stored.substr(kPrefix.size()));
  if (!bytes) return Wrap("unable to decrypt password", bytes.error());
  // Fewer than 28 bytes cannot hold even the nonce and the tag.
  if (bytes->size() < kNonceSize + kTagSize) {
    return Fail("unable to decrypt password: malformed encrypted value");
  }
  size_t text_size = bytes->size() - kNonceSize - kTagSize;
  std::string plain(text_size, '\0');
  CipherCtx ctx(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
  int len = 0;
  unsigned char* tag = bytes->data() + kNonceSize + text_size;
  // The tag has to be set before EVP_DecryptFinal_ex, which checks it; a wrong key or any altered
  // byte makes that call fail, and no plain text is returned.
  if (!ctx ||
      EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, key_.data(), bytes->data()) != 1 ||
      EVP_DecryptUpdate(ctx.get(), reinterpret_cast<unsigned char*>(plain.data()), &len,
                        bytes->data() + kNonceSize, static_cast<int>(text_size)) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, kTagSize, tag) != 1 ||
      EVP_DecryptFinal_ex(ctx.get(), reinterpret_cast<unsigned char*>(plain.data()) + len, &len) !=
          1) {
    return Fail("unable to decrypt password: wrong key or damaged value");
  }
  return plain;
}

Result<std::string> PasswordCipher::EncryptParams(std::string_view params_json) const {
  return WithPassword(params_json, [this](std::string_view p) { return Encrypt(p); });
}

Result<std::string> PasswordCipher::DecryptParams(std::string_view params_json) const {
  return WithPassword(params_json, [this](std::string_view p) { return Decrypt(p); });
}

}  // namespace norvane::storage::db
