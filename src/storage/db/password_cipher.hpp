#pragma once

#include <array>
#include <string>
#include <string_view>

#include "util/error.hpp"

namespace norvane::storage::db {

/// Encrypts controller passwords for storage: AES-256-GCM with a random nonce per value, kept
/// as "enc:v1:" + base64(nonce | ciphertext | tag) so that plain values written earlier still
/// read as they are.
class PasswordCipher {
 public:
  static constexpr std::string_view kPrefix = "enc:v1:";

  /// The key as 64 hexadecimal digits; a clear error when it is empty or malformed.
  static Result<PasswordCipher> FromHexKey(std::string_view hex_key);

  Result<std::string> Encrypt(std::string_view plain) const;
  /// Decrypts a value with the prefix; a value without it is returned unchanged.
  Result<std::string> Decrypt(std::string_view stored) const;

  /// Encrypts the string member "password" of a JSON object text; other members stay as they
  /// are. Text that is not an object, or has no such member, is returned unchanged.
  Result<std::string> EncryptParams(std::string_view params_json) const;
  /// The reverse of EncryptParams.
  Result<std::string> DecryptParams(std::string_view params_json) const;

 private:
  explicit PasswordCipher(const std::array<unsigned char, 32>& key) : key_(key) {}
  std::array<unsigned char, 32> key_;
};

}  // namespace norvane::storage::db
