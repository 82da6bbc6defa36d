#pragma once

#include <string_view>
#include <vector>

namespace norvane::storage::db {

/// One file carried inside the program.
struct EmbeddedFile {
  std::string_view Name;
  std::string_view Content;
};

/// The migration files, as "migrations/<name>.sql", in name order. Generated at build time from
/// the repository's migrations directory.
const std::vector<EmbeddedFile>& EmbeddedMigrations();

}  // namespace norvane::storage::db
