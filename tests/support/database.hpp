#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "config/options.hpp"

namespace norvane::testing {

/// Settings the test databases are made with: an administrator hash of 128 lower-case hex
/// digits and an encryption key of 64 hex digits.
inline constexpr std::string_view kTestAdminPasswordHash =
    "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef"
    "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";
inline constexpr std::string_view kTestEncryptionKey =
    "00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff";

using SqlRow = std::vector<std::optional<std::string>>;

/// A database of its own for one test suite on the server named by NORVANE_TEST_DSN (which must
/// be set: construction throws otherwise). A migrated one is cloned from a template database
/// that is migrated once and shared by every test program; the database is dropped again on
/// destruction.
class TestDatabase {
 public:
  enum class Schema { kMigrated, kEmpty };

  explicit TestDatabase(Schema schema = Schema::kMigrated);
  ~TestDatabase();
  TestDatabase(const TestDatabase&) = delete;
  TestDatabase& operator=(const TestDatabase&) = delete;

  const std::string& Name() const { return name_; }
  /// Connection string (key/value form) of this database.
  const std::string& DSN() const { return dsn_; }
  /// Options that open this database: schema initialisation off for a migrated database.
  options::DatabaseOptions Options() const;

  /// Runs one statement through a connection of its own; every value comes back as text.
  /// Throws on failure.
  std::vector<SqlRow> Query(const std::string& sql,
                            const std::vector<std::optional<std::string>>& params = {}) const;
  /// The single value of a one-row, one-column result.
  std::optional<std::string> Scalar(
      const std::string& sql, const std::vector<std::optional<std::string>>& params = {}) const;

  /// NORVANE_TEST_DSN; throws when it is not set.
  static std::string ServerDSN();

 private:
  std::string name_;
  std::string dsn_;
  Schema schema_;
};

/// The connection string `dsn` with its database replaced by `database`.
std::string DSNForDatabase(const std::string& dsn, const std::string& database);

}  // namespace norvane::testing
