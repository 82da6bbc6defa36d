#pragma once

#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "config/options.hpp"
#include "log/logger.hpp"
#include "storage/db/embedded_migrations.hpp"
#include "util/error.hpp"

namespace norvane::storage::db {

/// Target version meaning "every migration present".
inline constexpr int64_t kLatestVersion = std::numeric_limits<int64_t>::max();
/// The migration that inserts the initial administrator with the configured password hash.
inline constexpr int64_t kAdminMigrationVersion = 14;

struct Migration {
  int64_t Version = 0;
  std::string Name;
  /// Comment lines removed; each statement ends where a line ends with a semicolon.
  std::vector<std::string> Statements;
};

/// Reads migration files named "<version>_<description>.sql" into migrations sorted by version.
Result<std::vector<Migration>> ParseMigrations(const std::vector<EmbeddedFile>& files);

/// True for the stored form of a password hash: 128 lower-case hexadecimal digits.
bool ValidPasswordHashText(std::string_view text);

/// Brings the schema up to the target version with the migrations carried inside the program,
/// recording each in "public.goose_migrations". Each migration runs in its own transaction
/// together with its bookkeeping row; the whole run is bounded by `ConnectionTimeout`.
Status Migrate(const options::DatabaseOptions& options, const log::Logger& logger);

/// Runs the given migrations (tests use this to run a subset or a broken one).
Status Migrate(const options::DatabaseOptions& options, const log::Logger& logger,
               const std::vector<Migration>& migrations);

}  // namespace norvane::storage::db
