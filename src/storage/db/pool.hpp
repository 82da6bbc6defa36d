#pragma once

#include <chrono>
#include <concepts>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "log/logger.hpp"
#include "util/error.hpp"
#include "util/time.hpp"

struct pg_conn;
struct pg_result;

namespace norvane::storage::db {

/// A statement (or the wait for a connection) outlasted its deadline; the statement was
/// cancelled on the server.
inline const Error kErrDeadlineExceeded{"deadline exceeded"};
inline const Error kErrPoolClosed{"database pool is closed"};

/// One statement parameter, sent as text; the server converts it to the column's type.
class Param {
 public:
  Param(std::nullopt_t) {}  // NOLINT: NULL
  template <std::integral T>
  requires(!std::same_as<T, bool>) Param(T v)
      : value_(std::to_string(v)), type_(kInt8) {}               // NOLINT
  Param(bool v) : value_(v ? "true" : "false"), type_(kBool) {}  // NOLINT
  Param(std::string v) : value_(std::move(v)) {}                 // NOLINT
  Param(std::string_view v) : value_(std::string(v)) {}          // NOLINT
  Param(const char* v) : value_(std::string(v)) {}               // NOLINT
  Param(TimePoint t);                                            // NOLINT
  Param(const std::vector<int64_t>& ids);                        // NOLINT
  Param(const std::vector<std::string>& texts);                  // NOLINT

  const std::optional<std::string>& Value() const { return value_; }
  /// The type OID, or 0 to let the server infer it from the statement.
  unsigned Type() const { return type_; }

 private:
  static constexpr unsigned kBool = 16, kInt8 = 20, kInt8Array = 1016, kTextArray = 1009;
  std::optional<std::string> value_;
  unsigned type_ = 0;
};
using Params = std::vector<Param>;

/// Details of an error reported by the server, for callers that act on them.
struct ServerError {
  std::string SqlState;
  std::string Constraint;
};

/// The complete result of one statement. Accessors return nullopt for NULL and for a column
/// whose type does not fit the accessor.
class Rows {
 public:
  Rows() = default;
  explicit Rows(pg_result* result);

  int Size() const;
  int Columns() const;
  bool IsNull(int row, int col) const;
  std::optional<int64_t> Int(int row, int col) const;
  std::optional<bool> Bool(int row, int col) const;
  /// Text-like columns, and the document of json/jsonb columns.
  std::optional<std::string> Text(int row, int col) const;
  /// A time that does not fit a TimePoint (the year-1 defaults, infinity) reads as TimePoint{}.
  std::optional<TimePoint> Time(int row, int col) const;
  /// One-dimensional integer arrays; NULL elements are nullopt.
  std::optional<std::vector<std::optional<int64_t>>> IntArray(int row, int col) const;
  /// The command tag, such as "UPDATE 3".
  std::string CommandStatus() const;

 private:
  std::shared_ptr<pg_result> result_;
};

/// Something that runs statements: the pool, or one transaction.
class Runner {
 public:
  virtual ~Runner() = default;
  /// Runs one statement under its own deadline of `timeout`; a statement that outlasts it is
  /// cancelled on the server and fails with kErrDeadlineExceeded. `server_error`, when given,
  /// receives the SQLSTATE and constraint of a server-reported failure.
  virtual Result<Rows> Query(std::string_view sql, const Params& params, Duration timeout,
                             ServerError* server_error = nullptr) = 0;
};

class Pool;

/// An open transaction holding one connection. Rolled back when dropped unfinished.
class Tx : public Runner {
 public:
  Tx(Tx&& other) noexcept;
  Tx& operator=(Tx&&) = delete;
  Tx(const Tx&) = delete;
  ~Tx() override;

  Result<Rows> Query(std::string_view sql, const Params& params, Duration timeout,
                     ServerError* server_error = nullptr) override;
  /// Fails when the server rolled the transaction back instead.
  Status Commit(Duration timeout);
  Status Rollback(Duration timeout);

 private:
  friend class Pool;
  Tx(Pool* pool, pg_conn* conn) : pool_(pool), conn_(conn) {}
  void Finish(bool usable);

  Pool* pool_;
  pg_conn* conn_;
  bool usable_ = true;
};

/// A bounded pool of PostgreSQL connections. Connections are opened on demand up to the limit;
/// a connection found broken is dropped and replaced by a new one, so the pool recovers by
/// itself after the server restarts.
class Pool : public Runner {
 public:
  /// Checks the connection string and opens the first connection under `connect_timeout`.
  static Result<std::shared_ptr<Pool>> Open(std::string dsn, int max_connections,
                                            Duration connect_timeout, log::LoggerPtr logger);
  ~Pool() override;
  Pool(const Pool&) = delete;
  Pool& operator=(const Pool&) = delete;

  Result<Rows> Query(std::string_view sql, const Params& params, Duration timeout,
                     ServerError* server_error = nullptr) override;
  /// Starts a transaction with `begin_sql` (e.g. "BEGIN ISOLATION LEVEL ...").
  Result<Tx> Begin(std::string_view begin_sql, Duration timeout);
  /// Closes every idle connection; connections in use close when they come back. Every later
  /// operation fails with kErrPoolClosed.
  void Close();

  /// Number of connections open right now (idle and in use).
  int OpenConnections() const;

 private:
  Pool(std::string dsn, int max_connections, log::LoggerPtr logger);
  Result<pg_conn*> Acquire(std::chrono::steady_clock::time_point deadline);
  void Release(pg_conn* conn, bool usable);
  friend class Tx;

  const std::string dsn_;
  const int max_connections_;
  const log::LoggerPtr logger_;
  mutable std::mutex mutex_;
  std::condition_variable released_;
  std::vector<pg_conn*> idle_;
  int open_ = 0;
  bool closed_ = false;
};

/// Opens a single connection outside any pool (the migration runner uses one).
Result<pg_conn*> Connect(const std::string& dsn, std::chrono::steady_clock::time_point deadline);
/// Checks that libpq can parse the connection string. The error ("cannot parse the connection
/// string" with a short reason) never repeats any part of the string, which may hold a password.
Status ParseConnectionString(const std::string& dsn);
void Disconnect(pg_conn* conn);

struct ExecOutcome {
  Result<Rows> result;
  /// False when the statement never reached the server, so repeating it is safe.
  bool sent = true;
  /// False when the connection must be dropped.
  bool usable = true;
};
/// Runs one statement on `conn` under `deadline`, cancelling it on the server when it expires.
ExecOutcome Exec(pg_conn* conn, std::string_view sql, const Params& params,
                 std::chrono::steady_clock::time_point deadline, ServerError* server_error);

}  // namespace norvane::storage::db
