/*
 * Gives each test suite its own PostgreSQL database through libpq. The constructor connects to the
 * server named by NORVANE_TEST_DSN and picks a random name. It then creates the database either
 * empty from template0 or as a clone of a shared migrated template. That template is built once
 * under a temporary name and renamed when complete. The destructor drops the database with FORCE.
 * Query and Scalar open a new connection for each call, send parameters and read results as text,
 * and map SQL NULL to nullopt; failures throw std::runtime_error, except in the destructor.
 */
#include "support/database.hpp"

#include <libpq-fe.h>

#include <cstdlib>
#include <functional>
#include <memory>
#include <mutex>
#include <random>
#include <stdexcept>

#include "storage/db/embedded_migrations.hpp"
#include "storage/db/migrator.hpp"

namespace norvane::testing {
namespace {

using Connection = std::unique_ptr<PGconn, decltype(&PQfinish)>;

Connection Connect(const std::string& dsn) {
  // The deleter runs PQfinish even when the connection failed, which frees the failed handle too.
  Connection conn(PQconnectdb(dsn.c_str()), PQfinish);
  if (PQstatus(conn.get()) != CONNECTION_OK) {
    throw std::runtime_error("test database: cannot connect: " +
                             std::string(PQerrorMessage(conn.get())));
  }
  return conn;
}

std::vector<SqlRow> Run(PGconn* conn, const std::string& sql,
                        const std::vector<std::optional<std::string>>& params) {
  std::vector<const char*> values;
  // A null entry sends SQL NULL; the pointers point into params, which outlives the call.
  for (const auto& p : params) values.push_back(p ? p->c_str() : nullptr);
  // Without parameter types the server infers them, and result format 0 asks for text.
  std::unique_ptr<PGresult, decltype(&PQclear)> res(
      PQexecParams(conn, sql.c_str(), static_cast<int>(values.size()), nullptr, values.data(),
                   nullptr, nullptr, 0),
      PQclear);
  auto status = PQresultStatus(res.get());
  // Only results with rows or plain command completions pass; any other status throws with the
  // statement and the server's message.
  if (status != PGRES_TUPLES_OK && status != PGRES_COMMAND_OK) {
    throw std::runtime_error("test database: " + sql + ": " + PQresultErrorMessage(res.get()));
  }
  std::vector<SqlRow> rows;
  for (int r = 0; r < PQntuples(res.get()); ++r) {
    SqlRow row;
    for (int c = 0; c < PQnfields(res.get()); ++c) {
      if (PQgetisnull(res.get(), r, c)) {
        row.emplace_back(std::nullopt);
      } else {
        // Taking the length from PQgetlength keeps values with embedded zero bytes whole.
        row.emplace_back(std::string(PQgetvalue(res.get(), r, c), PQgetlength(res.get(), r, c)));
      }
    }
    rows.push_back(std::move(row));
  }
  return rows;
}

std::string RandomSuffix() {
  static std::mutex mutex;
  static std::mt19937_64 rng(std::random_device{}());
  // rng is shared by every caller, so the lock keeps concurrent threads from drawing at once.
  std::lock_guard lock(mutex);
  static constexpr char kAlphabet[] = "abcdefghijklmnopqrstuvwxyz0123456789";
  std::string out;
  // Twelve symbols, each chosen by rng() % 36 from the 36-character alphabet.
  for (int i = 0; i < 12; ++i) out += kAlphabet[rng() % 36];
  return out;
}

// Names are made here from letters, digits and underscores only; quoting keeps them exact.
std::string Quoted(const std::string& name) {
  return "\"" + name + "\"";
}

// The template's name changes with the migrations and the admin hash, so an old template is
// never used for a new schema.
std::string TemplateName() {
  // The hash input is the admin hash followed by every migration's name and content, in the order
  // EmbeddedMigrations returns them.
  std::string all(kTestAdminPasswordHash);
  for (const auto& f : storage::db::EmbeddedMigrations()) {
    all.append(f.Name).append(f.Content);
  }
  char buf[32];
  // The hash is printed as 16 zero-padded hex digits, so a hash of 0x1f gives
  // "norvane_tpl_000000000000001f".
  std::snprintf(buf, sizeof buf, "%016zx", std::hash<std::string>{}(all));
  return "norvane_tpl_" + std::string(buf);
}

options::DatabaseOptions BaseOptions(const std::string& dsn) {
  options::DatabaseOptions o;
  o.DSN = dsn;
  o.ConnectionTimeout = std::chrono::seconds(5);
  o.MaxConnections = 10;
  o.AdminPasswordHash = std::string(kTestAdminPasswordHash);
  o.EncryptionKey = std::string(kTestEncryptionKey);
  return o;
}

void EnsureTemplate(PGconn* admin, const std::string& server_dsn, const std::string& name) {
  // An existing template is used as it stands.
  if (!Run(admin, "SELECT 1 FROM pg_database WHERE datname = $1", {name}).empty()) return;
  // Built under a name of its own and renamed once complete, so a concurrent test program
  // never clones a half-migrated template.
  std::string building = "norvane_tplbuild_" + RandomSuffix();
  Run(admin, "CREATE DATABASE " + Quoted(building) + " TEMPLATE template0", {});
  auto options = BaseOptions(DSNForDatabase(server_dsn, building));
  // Migrating the template allows a 30 s connection timeout instead of the base 5 s.
  options.ConnectionTimeout = std::chrono::seconds(30);
  auto migrated = storage::db::Migrate(options, *log::Discard());
  if (!migrated) {
    // A failed migration drops the half-built database before throwing.
    Run(admin, "DROP DATABASE IF EXISTS " + Quoted(building) + " WITH (FORCE)", {});
    throw std::runtime_error("test database: migrating the template failed: " +
                             migrated.error().Message());
  }
  try {
    Run(admin, "ALTER DATABASE " + Quoted(building) + " RENAME TO " + Quoted(name), {});
  } catch (const std::runtime_error&) {
    Run(admin, "DROP DATABASE IF EXISTS " + Quoted(building) + " WITH (FORCE)", {});
    if (Run(admin, "SELECT 1 FROM pg_database WHERE datname = $1", {name}).empty()) throw;
  }
}

}  // namespace

std::string TestDatabase::ServerDSN() {
  const char* dsn = std::getenv("NORVANE_TEST_DSN");
  // An empty value is treated like an unset one.
  if (!dsn || !*dsn) {
    throw std::runtime_error(
        "NORVANE_TEST_DSN is not set: database tests need a PostgreSQL server "
        "(NORVANE_TEST_DSN=\"$(bash scripts/pg dsn)\")");
  }
  return dsn;
}

std::string DSNForDatabase(const std::string& dsn, const std::string& database) {
  char* err = nullptr;
  // PQconninfoParse returns an entry for every keyword libpq knows, with val null for those the
  // string leaves unset.
  PQconninfoOption* opts = PQconninfoParse(dsn.c_str(), &err);
  if (!opts) {
    std::string text = err ? err : "unparsable";
    if (err) PQfreemem(err);
    throw std::runtime_error("test database: bad connection string: " + text);
  }
  std::string out;
  auto append = [&](const char* key, const std::string& value) {
    std::string escaped;
    for (char c : value) {
      if (c == '\'' || c == '\\') escaped += '\\';
      escaped += c;
    }
    if (!out.empty()) out += ' ';
    out += std::string(key) + "='" + escaped + "'";
  };
  // Keywords come out in libpq's own option order, not the input's; the old dbname is dropped and
  // the new one is appended last, so "host=h dbname=a" with database "b" gives "host='h'
  // dbname='b'".
  for (PQconninfoOption* o = opts; o->keyword; ++o) {
    if (std::string(o->keyword) == "dbname" || !o->val) continue;
    append(o->keyword, o->val);
  }
  PQconninfoFree(opts);
  append("dbname", database);
  return out;
}

TestDatabase::TestDatabase(Schema schema) : schema_(schema) {
  const std::string server = ServerDSN();
  Connection admin = Connect(server);
  name_ = "norvane_test_" + RandomSuffix();
  // An empty database starts from template0 and gets its schema on connect through Options; a
  // migrated one is a copy of the template.
  if (schema == Schema::kEmpty) {
    Run(admin.get(), "CREATE DATABASE " + Quoted(name_) + " TEMPLATE template0", {});
  } else {
    const std::string tpl = TemplateName();
    EnsureTemplate(admin.get(), server, tpl);
    Run(admin.get(), "CREATE DATABASE " + Quoted(name_) + " TEMPLATE " + Quoted(tpl), {});
  }
  dsn_ = DSNForDatabase(server, name_);
}

TestDatabase::~TestDatabase() {
  try {
    Connection admin = Connect(ServerDSN());
    // FORCE ends connections still open on the database so that the drop is not refused.
    Run(admin.get(), "DROP DATABASE IF EXISTS " + Quoted(name_) + " WITH (FORCE)", {});
  } catch (const std::exception&) {
    // A database left behind is harmless: every suite makes a new one under a random name.
  }
}

options::DatabaseOptions TestDatabase::Options() const {
  auto o = BaseOptions(dsn_);
  // Only an empty database asks the storage layer to initialise its schema.
  o.InitSchemaOnConnect = schema_ == Schema::kEmpty;
  return o;
}

std::vector<SqlRow> TestDatabase::Query(
    const std::string& sql, const std::vector<std::optional<std::string>>& params) const {
  Connection conn = Connect(dsn_);
  return Run(conn.get(), sql, params);
}

std::optional<std::string> TestDatabase::Scalar(
    const std::string& sql, const std::vector<std::optional<std::string>>& params) const {
  auto rows = Query(sql, params);
  // Exactly one row with one column is accepted; zero rows also throw.
  if (rows.size() != 1 || rows[0].size() != 1) {
    throw std::runtime_error("test database: expected one value from " + sql);
  }
  return rows[0][0];
}

}  // namespace norvane::testing
