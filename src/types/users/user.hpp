#pragma once

#include <boost/json/fwd.hpp>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "log/logger.hpp"
#include "util/error.hpp"
#include "util/time.hpp"

namespace norvane::types {

/// Compared exactly and case-sensitively.
using Group = std::string;
namespace groups {
inline constexpr std::string_view kAdmin = "admin";
inline constexpr std::string_view kOperator = "operator";
}  // namespace groups

/// What a user may see: JSON object "access".
struct AccessConfig {
  /// Left out of JSON when empty.
  types::Group Group;
  std::vector<int64_t> AllowedDeviceIDs;
  std::vector<int64_t> AllowedSegmentIDs;
  friend bool operator==(const AccessConfig&, const AccessConfig&) = default;
};

struct User {
  /// Canonical UUID text, set at creation.
  std::string ID;
  /// Unique; never changed after creation.
  std::string Username;
  std::string Name;
  std::string Surname;
  std::string Patronymic;
  /// Only ever set in requests; never filled from storage. Left out of JSON when empty.
  std::string Password;
  bool Enabled = false;
  bool Hidden = false;
  /// The 64-byte SHA-512 digest of the password; never in JSON.
  std::string Hash;
  /// May be absent in a request; null in JSON then.
  std::optional<types::AccessConfig> AccessConfig;
  TimePoint CreatedAt{};
  TimePoint UpdatedAt{};

  /// Stores SHA-512 of Password in Hash and returns it.
  const std::string& PasswordHash();
  /// True exactly when Hash is 64 bytes and equals SHA-512 of `password`; compared in constant
  /// time.
  bool IsPasswordEqual(std::string_view password) const;
  /// "user_id", "user_name", "user_enabled", "user_hidden", and "group" with an access
  /// configuration.
  log::Fields Fields() const;
  friend bool operator==(const User&, const User&) = default;
};

/// The body of user creation.
struct NewUser {
  std::string Username;
  std::string Name;
  std::string Surname;
  std::string Patronymic;
  /// Left out of JSON when empty.
  std::string Password;
  bool Enabled = false;
  bool Hidden = false;
  std::optional<types::AccessConfig> AccessConfig;
  friend bool operator==(const NewUser&, const NewUser&) = default;
};

struct LoginRequest {
  std::string Username;
  std::string Password;
  /// "username" only.
  log::Fields Fields() const;
};

struct LoginResponse {
  std::string Token;
  TimePoint Expires{};
};

boost::json::object ToJson(const AccessConfig& access);
Status FromJson(const boost::json::value& value, AccessConfig& out);
/// Never carries the hash; carries "password" only when set.
boost::json::object ToJson(const User& user);
Status FromJson(const boost::json::value& value, User& out);
boost::json::object ToJson(const NewUser& user);
Status FromJson(const boost::json::value& value, NewUser& out);
boost::json::object ToJson(const LoginRequest& request);
Status FromJson(const boost::json::value& value, LoginRequest& out);
boost::json::object ToJson(const LoginResponse& response);
Status FromJson(const boost::json::value& value, LoginResponse& out);

}  // namespace norvane::types
