/*
 * Brings the database schema up to a target version, using SQL migrations carried in the program.
 * ParseMigrations splits each embedded file into statements and orders the files by the number
 * before the first underscore in their names. Migrate connects once and creates and seeds the
 * goose_migrations table when it is missing. It then applies each migration above the current
 * version, up to the target, in its own transaction together with a row recording that version.
 * The current version is the version_id of the newest applied row, and it is read again at the
 * end.
 */
#include "storage/db/migrator.hpp"

#include <algorithm>
#include <charconv>
#include <memory>
#include <set>

#include "storage/db/pool.hpp"

namespace norvane::storage::db {
namespace {

using SteadyClock = std::chrono::steady_clock;

constexpr std::string_view kCreateVersionTable =
    "CREATE TABLE public.goose_migrations ("
    "id serial NOT NULL, version_id bigint NOT NULL, is_applied boolean NOT NULL, "
    "tstamp timestamp NULL default now(), PRIMARY KEY(id))";
constexpr std::string_view kInsertVersion =
    "INSERT INTO public.goose_migrations (version_id, is_applied) VALUES ($1, $2)";
// The row with the highest id wins, not the highest version, so the most recently recorded
// application is the current version.
constexpr std::string_view kCurrentVersion =
    "SELECT version_id FROM public.goose_migrations WHERE is_applied ORDER BY id DESC LIMIT 1";

// Strips trailing spaces, tabs and carriage returns, so CRLF files read like LF ones.
std::string_view TrimRight(std::string_view s) {
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) {
    s.remove_suffix(1);
  }
  return s;
}

// Only spaces and tabs are stripped at the front.
std::string_view TrimLeft(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  return s;
}

Result<Rows> Run(pg_conn* conn, std::string_view sql, const Params& params,
                 SteadyClock::time_point deadline) {
  return std::move(Exec(conn, sql, params, deadline, nullptr).result);
}

// Runs `statements` in one transaction; rolls back on failure.
Status InTransaction(pg_conn* conn, SteadyClock::time_point deadline,
                     const std::vector<std::pair<std::string_view, Params>>& statements) {
  // Every statement runs separately on this one connection, inside the same transaction and under
  // the same deadline.
  if (auto r = Run(conn, "BEGIN", {}, deadline); !r) return Fail(r.error());
  for (const auto& [sql, params] : statements) {
    if (auto r = Run(conn, sql, params, deadline); !r) {
      // The rollback's own result is ignored, and the first error is the one reported.
      Run(conn, "ROLLBACK", {}, deadline);
      return Fail(r.error());
    }
  }
  auto r = Run(conn, "COMMIT", {}, deadline);
  if (!r) return Fail(r.error());
  // Postgres answers COMMIT with ROLLBACK when the transaction had already failed, so the status
  // text is checked as well.
  if (r->CommandStatus() != "COMMIT") return Fail("transaction was rolled back");
  return Ok();
}

Result<int64_t> EnsureVersion(pg_conn* conn, SteadyClock::time_point deadline) {
  // to_regclass gives NULL rather than an error when the table is missing.
  auto exists =
      Run(conn, "SELECT to_regclass('public.goose_migrations') IS NOT NULL", {}, deadline);
  if (!exists) return Fail(exists.error());
  if (!exists->Bool(0, 0).value_or(false)) {
    // The table and a version-0 applied row are created together, so a fresh database starts at
    // version 0.
    auto created = InTransaction(conn, deadline,
                                 {{kCreateVersionTable, {}}, {kInsertVersion, {int64_t{0}, true}}});
    if (!created) return Fail(created.error());
  }
  auto rows = Run(conn, kCurrentVersion, {}, deadline);
  if (!rows) return Fail(rows.error());
  if (rows->Size() == 0) return Fail("no applied version recorded");
  auto version = rows->Int(0, 0);
  if (!version) return Fail("invalid version_id");
  return *version;
}

}  // namespace

// True only for exactly 128 characters from 0-9 and a-f; upper-case letters are rejected.
bool ValidPasswordHashText(std::string_view text) {
  return text.size() == 128 && std::all_of(text.begin(), text.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
         });
}

Result<std::vector<Migration>> ParseMigrations(const std::vector<EmbeddedFile>& files) {
  std::vector<Migration> out;
  std::set<int64_t> seen;
  for (const auto& file : files) {
    std::string_view name = file.Name;
    // Only the part after the last slash is checked and kept as the name:
    // "migrations/00012_add_index.sql" gives version 12.
    if (auto slash = name.rfind('/'); slash != std::string_view::npos)
      name.remove_prefix(slash + 1);
    auto underscore = name.find('_');
    int64_t version = 0;
    auto [end, ec] =
        std::from_chars(name.data(), name.data() + std::min(underscore, name.size()), version);
    // Rejected when there is no underscore, a non-digit comes before it, the version is below 1,
    // or the name does not end in ".sql"; parsing of "12a_x.sql" stops at 'a'.
    if (underscore == std::string_view::npos || ec != std::errc() ||
        end != name.data() + underscore || version < 1 || !name.ends_with(".sql")) {
      return Fail("invalid migration file name " + std::string(file.Name));
    }
    // Versions must be unique across files; "1_a.sql" and "01_b.sql" both parse as 1.
    if (!seen.insert(version).second) {
      return Fail("duplicate migration version " + std::to_string(version));
    }
    Migration m{version, std::string(name), {}};
    std::string current;
    std::string_view rest = file.Content;
    while (!rest.empty()) {
      auto nl = rest.find('\n');
      std::string_view line = rest.substr(0, nl);
      rest.remove_prefix(nl == std::string_view::npos ? rest.size() : nl + 1);
      // A line is dropped as a comment only when it starts with -- after indentation; a comment at
      // the end of a line stays in the statement.
      if (TrimLeft(line).starts_with("--")) continue;
      // Blank lines are skipped between statements but kept inside one.
      if (TrimRight(line).empty() && current.empty()) continue;
      current.append(line).append("\n");
      // A statement ends at a line whose last non-blank character is a semicolon, so a semicolon
      // in the middle of a line does not split it.
      if (TrimRight(line).ends_with(";")) {
        m.Statements.push_back(std::move(current));
        current.clear();
      }
    }
    // Any non-blank text after the last semicolon fails the file.
    if (!TrimRight(TrimLeft(current)).empty()) {
      return Fail("migration " + m.Name + " ends without a semicolon");
    }
    out.push_back(std::move(m));
  }
  // Sorting by version sets the order in which Migrate applies them.
  std::sort(out.begin(), out.end(),
            [](const Migration& a, const Migration& b) { return a.Version < b.Version; });
  return out;
}

Status Migrate(const options::DatabaseOptions& options, const log::Logger& logger) {
  auto migrations = ParseMigrations(EmbeddedMigrations());
  if (!migrations) return Wrap("unable to read migrations", migrations.error());
  return Migrate(options, logger, *migrations);
}

Status Migrate(const options::DatabaseOptions& options, const log::Logger& logger,
               const std::vector<Migration>& migrations) {
  // With migrations disabled, nothing is parsed against the DSN and no connection is made.
  if (!options.MigrationEnabled) return Ok();
  const log::Fields fields{{"func_name", "Migrate"}};

  if (auto ok = ParseConnectionString(options.DSN); !ok) {
    return Wrap("unable to parse connection config", ok.error());
  }
  auto connected = Connect(options.DSN, SteadyClock::now() + options.ConnectionTimeout);
  if (!connected) return Wrap("unable to connect for migrations", connected.error());
  std::unique_ptr<pg_conn, void (*)(pg_conn*)> conn(*connected, Disconnect);

  auto current = EnsureVersion(conn.get(), SteadyClock::now() + options.ConnectionTimeout);
  if (!current) return Wrap("unable to ensure db version", current.error());
  logger.Debug("current version " + std::to_string(*current), fields);

  const int64_t target = options.MigrateToLatest ? kLatestVersion : options.MigrationVersion;
  // One deadline for the whole run, all migrations together. Building an index on a large
  // events table takes far longer than one ordinary statement may.
  const auto deadline =
      SteadyClock::now() + std::max(options.ConnectionTimeout, options.MigrationTimeout);
  for (const auto& m : migrations) {
    // Versions at or below the current one are skipped, so a rerun applies only newer ones; those
    // above the target stay for a later run.
    if (m.Version <= *current || m.Version > target) continue;
    Params params;
    // Only the migration numbered kAdminMigrationVersion gets a parameter: the hash checked below,
    // bound as the first parameter of each of its statements.
    if (m.Version == kAdminMigrationVersion) {
      if (!ValidPasswordHashText(options.AdminPasswordHash)) {
        return Wrap("unable to migrate",
                    Error("postgres.admin_password_hash must be set to 128 lower-case "
                          "hexadecimal digits (the stored form of the administrator's password "
                          "hash) to create the initial administrator"));
      }
      params.emplace_back(options.AdminPasswordHash);
    }
    std::vector<std::pair<std::string_view, Params>> statements;
    for (const auto& s : m.Statements) statements.emplace_back(s, params);
    // The version row goes in the same transaction, so a migration is recorded only when all of
    // its statements commit.
    statements.emplace_back(kInsertVersion, Params{m.Version, true});
    if (auto ok = InTransaction(conn.get(), deadline, statements); !ok) {
      return Wrap("unable to migrate", Error::Wrap(m.Name, ok.error()));
    }
    logger.Info("applied migration " + m.Name, fields);
  }

  // Reading the version again reports what the database now records.
  auto migrated = EnsureVersion(conn.get(), SteadyClock::now() + options.ConnectionTimeout);
  if (!migrated) return Wrap("unable to ensure new db version", migrated.error());
  logger.Info("storage migrated to " + std::to_string(*migrated), fields);
  return Ok();
}

}  // namespace norvane::storage::db
