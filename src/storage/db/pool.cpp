/*
 * Wraps libpq for the storage layer. Queries are sent without blocking, with results requested in
 * binary form, and waited on with poll against a deadline. Pool hands out at most max_connections_
 * connections, reuses idle ones after a liveness check, and shares open_, idle_ and closed_ under
 * mutex_, with released_ waking waiters whenever a slot or connection frees up. Exec runs one
 * statement and reports whether it reached the server and whether the connection can be reused.
 * Rows decodes the binary values by column type. Tx keeps one connection from Begin until Commit,
 * Rollback or destruction returns it to the pool.
 */
#include "storage/db/pool.hpp"

#include <libpq-fe.h>
#include <poll.h>

#include <algorithm>
#include <cstring>
#include <ctime>

#include "metrics/metrics.hpp"

namespace norvane::storage::db {
namespace {

using SteadyClock = std::chrono::steady_clock;
using Deadline = SteadyClock::time_point;

// The only text used for connection-string errors, since libpq's own message may quote the
// password.
constexpr std::string_view kConnectionStringUnparsable = "cannot parse the connection string";

// libpq's parse messages quote the part of the connection string they stumbled on, and that
// part may be the password; only a fixed reason of ours, chosen by the message's fixed words,
// goes into the error. An unknown (or translated) message gives no reason.
std::string_view ConnectionStringFault(std::string_view libpq_message) {
  // The first entry whose words occur in the message wins, so "invalid URI query parameter" is
  // listed before the shorter "invalid URI" it contains.
  static constexpr std::pair<std::string_view, std::string_view> kReasons[] = {
      {"invalid percent-encoded token", "invalid percent-encoded token"},
      {"forbidden value %00", "forbidden value %00 in a percent-encoded value"},
      {"unterminated quoted string", "unterminated quoted string"},
      {"missing \"=\" after", "a keyword without \"=\" and value"},
      {"invalid connection option", "unknown connection option"},
      {"IPv6 host address may not be empty", "empty IPv6 host address"},
      {"matching \"]\"", "IPv6 host address without \"]\""},
      {"unexpected character", "unexpected character in the URI"},
      {"extra key/value separator", "extra \"=\" in a URI query parameter"},
      {"missing key/value separator", "missing \"=\" in a URI query parameter"},
      {"invalid URI query parameter", "invalid URI query parameter"},
      {"invalid URI", "invalid URI"},
      {"out of memory", "out of memory"},
  };
  for (const auto& [words, reason] : kReasons) {
    if (libpq_message.find(words) != std::string_view::npos) return reason;
  }
  return {};
}

// Binary result OIDs the accessors understand.
constexpr Oid kBoolOid = 16, kInt8Oid = 20, kInt2Oid = 21, kInt4Oid = 23, kOidOid = 26;
constexpr Oid kTextOid = 25, kVarcharOid = 1043, kBpcharOid = 1042, kNameOid = 19;
constexpr Oid kJsonOid = 114, kJsonbOid = 3802, kUnknownOid = 705;
constexpr Oid kTimestampOid = 1114, kTimestamptzOid = 1184;
// Array types that IntArray accepts; their element type is read from the array header.
constexpr Oid kInt2ArrayOid = 1005, kInt4ArrayOid = 1007, kInt8ArrayOid = 1016;

// Microseconds between 1970-01-01 and 2000-01-01, the epoch of binary timestamps.
constexpr int64_t kPgEpochOffsetMicros = 946684800000000LL;
// Waiting for the server to acknowledge a cancel; a connection that takes longer is dropped.
constexpr auto kCancelDrain = std::chrono::seconds(2);

// Turns libpq's multi-line messages into one line and drops the trailing newline, which has become
// a space; null becomes empty.
std::string Trimmed(const char* text) {
  std::string s = text ? text : "";
  std::replace(s.begin(), s.end(), '\n', ' ');
  while (!s.empty() && s.back() == ' ') s.pop_back();
  return s;
}

// Builds the value most significant byte first, then narrows to the width to restore the sign:
// bytes FF FE with size 2 give 0xFFFE, read as int16 -2.
int64_t ReadBigEndian(const char* p, int size) {
  uint64_t v = 0;
  for (int i = 0; i < size; ++i) v = (v << 8) | static_cast<unsigned char>(p[i]);
  switch (size) {
    case 2:
      return static_cast<int16_t>(v);
    case 4:
      return static_cast<int32_t>(v);
    default:
      return static_cast<int64_t>(v);
  }
}

// The length must equal the type's width or nothing is returned. Non-integer types are never
// converted.
std::optional<int64_t> DecodeInt(Oid type, const char* p, int len) {
  switch (type) {
    case kInt2Oid:
      return len == 2 ? std::optional(ReadBigEndian(p, 2)) : std::nullopt;
    case kInt4Oid:
      return len == 4 ? std::optional(ReadBigEndian(p, 4)) : std::nullopt;
    case kOidOid:
      // OIDs are unsigned 32-bit, so they are widened without a sign: FFFFFFFF gives 4294967295,
      // not -1.
      return len == 4
                 ? std::optional(static_cast<int64_t>(static_cast<uint32_t>(ReadBigEndian(p, 4))))
                 : std::nullopt;
    case kInt8Oid:
      return len == 8 ? std::optional(ReadBigEndian(p, 8)) : std::nullopt;
    default:
      return std::nullopt;
  }
}

// Waits until the connection's socket is ready; false when the deadline passed first.
bool WaitSocket(PGconn* conn, bool for_write, Deadline deadline) {
  while (true) {
    auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - SteadyClock::now());
    // The millisecond cast truncates, so this fires only once the deadline has actually passed.
    if (left.count() < 0) return false;
    pollfd p{PQsocket(conn), static_cast<short>(for_write ? POLLOUT : POLLIN), 0};
    // Adding 1 ms makes a remaining fraction of a millisecond still wait. The 1-second cap makes
    // the loop recheck the deadline regularly. EINTR just loops.
    int r = poll(&p, 1, static_cast<int>(std::min<int64_t>(left.count() + 1, 1000)));
    if (r > 0) return true;
    if (r < 0 && errno != EINTR) return true;  // let libpq report the socket's failure
  }
}

Error ConnectionError(PGconn* conn) {
  return Error(Trimmed(PQerrorMessage(conn)));
}

// Builds "SEVERITY: primary (SQLSTATE code)" from the non-localized severity, so the text does not
// depend on the server's language. When `server_error` is given, it also receives the SQLSTATE and
// constraint name for callers that act on them.
Error ResultError(const PGresult* res, ServerError* server_error) {
  const char* severity = PQresultErrorField(res, PG_DIAG_SEVERITY_NONLOCALIZED);
  const char* primary = PQresultErrorField(res, PG_DIAG_MESSAGE_PRIMARY);
  const char* state = PQresultErrorField(res, PG_DIAG_SQLSTATE);
  if (server_error) {
    const char* constraint = PQresultErrorField(res, PG_DIAG_CONSTRAINT_NAME);
    server_error->SqlState = state ? state : "";
    server_error->Constraint = constraint ? constraint : "";
  }
  // Without a primary message field the full result message is used as is.
  if (!primary) return Error(Trimmed(PQresultErrorMessage(res)));
  std::string text = std::string(severity ? severity : "ERROR") + ": " + primary;
  if (state) text += std::string(" (SQLSTATE ") + state + ")";
  return Error(text);
}

// Reads every pending result until the connection is idle again; false on a broken
// connection or when `deadline` passes first.
bool Drain(PGconn* conn, Deadline deadline) {
  while (true) {
    // Reads input until a whole result is ready; a socket error or the deadline ends the drain as
    // unusable.
    while (PQisBusy(conn)) {
      if (!WaitSocket(conn, false, deadline)) return false;
      if (!PQconsumeInput(conn)) return false;
    }
    PGresult* res = PQgetResult(conn);
    // A null result means every result has been read; the connection is only reusable if its
    // status is still OK.
    if (!res) return PQstatus(conn) == CONNECTION_OK;
    PQclear(res);
  }
}

// An idle connection must have nothing to read: data or a hang-up there means the server
// ended the session (restart, pg_terminate_backend) and the connection is dead.
bool IdleConnectionAlive(PGconn* conn) {
  // A connection inside a transaction or in a bad state is never handed out again.
  if (PQstatus(conn) != CONNECTION_OK || PQtransactionStatus(conn) != PQTRANS_IDLE) return false;
  pollfd p{PQsocket(conn), POLLIN, 0};
  // The zero timeout only probes: 0 means nothing to read, while readable data, a hang-up or a
  // poll error all count as dead.
  int r = poll(&p, 1, 0);
  return r == 0;
}

// Quotes every element and escapes quotes and backslashes for a Postgres array literal: a"b
// becomes "a\"b". With every element quoted, empty strings, commas and the word NULL stay plain
// strings.
std::string ArrayElement(std::string_view text) {
  std::string out = "\"";
  for (char c : text) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  out += '"';
  return out;
}

}  // namespace

// Sends the time as UTC text with microseconds and a +00 offset.
Param::Param(TimePoint t) {
  auto micros = std::chrono::duration_cast<std::chrono::microseconds>(t.time_since_epoch()).count();
  int64_t secs = micros / 1000000;
  int64_t frac = micros % 1000000;
  // Keeps the fraction non-negative for times before 1970: -1 µs gives secs 0 and frac -1,
  // adjusted to secs -1 and frac 999999, which prints 1969-12-31 23:59:59.999999.
  if (frac < 0) {
    frac += 1000000;
    secs -= 1;
  }
  std::time_t tt = static_cast<std::time_t>(secs);
  std::tm tm{};
  gmtime_r(&tt, &tm);
  char buf[64];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02d %02d:%02d:%02d.%06lld+00", tm.tm_year + 1900,
                tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec,
                static_cast<long long>(frac));
  value_ = buf;
}

// Array literal text such as {1,2,3}; an empty vector gives {}.
Param::Param(const std::vector<int64_t>& ids) : type_(kInt8Array) {
  std::string text = "{";
  for (size_t i = 0; i < ids.size(); ++i) {
    if (i) text += ',';
    text += std::to_string(ids[i]);
  }
  value_ = text + "}";
}

Param::Param(const std::vector<std::string>& texts) : type_(kTextArray) {
  std::string text = "{";
  for (size_t i = 0; i < texts.size(); ++i) {
    if (i) text += ',';
    text += ArrayElement(texts[i]);
  }
  value_ = text + "}";
}

// Rows owns the result, which PQclear frees when the last copy of result_ goes.
Rows::Rows(pg_result* result) : result_(result, PQclear) {}

int Rows::Size() const {
  return result_ ? PQntuples(result_.get()) : 0;
}
int Rows::Columns() const {
  return result_ ? PQnfields(result_.get()) : 0;
}

// No result and an out-of-range row or column count as NULL, so every accessor returns nullopt
// instead of reading past the result.
bool Rows::IsNull(int row, int col) const {
  return !result_ || row >= Size() || col >= Columns() || PQgetisnull(result_.get(), row, col);
}

// Only the integer types decode; a text column holding digits still gives nullopt.
std::optional<int64_t> Rows::Int(int row, int col) const {
  if (IsNull(row, col)) return std::nullopt;
  return DecodeInt(PQftype(result_.get(), col), PQgetvalue(result_.get(), row, col),
                   PQgetlength(result_.get(), row, col));
}

std::optional<bool> Rows::Bool(int row, int col) const {
  if (IsNull(row, col) || PQftype(result_.get(), col) != kBoolOid) return std::nullopt;
  if (PQgetlength(result_.get(), row, col) != 1) return std::nullopt;
  // A binary bool is one byte, with any non-zero value meaning true.
  return PQgetvalue(result_.get(), row, col)[0] != 0;
}

std::optional<std::string> Rows::Text(int row, int col) const {
  if (IsNull(row, col)) return std::nullopt;
  const char* p = PQgetvalue(result_.get(), row, col);
  int len = PQgetlength(result_.get(), row, col);
  switch (PQftype(result_.get(), col)) {
    case kTextOid:
    case kVarcharOid:
    case kBpcharOid:
    case kNameOid:
    case kJsonOid:
    case kUnknownOid:
      // Binary results of these types are the raw text bytes.
      return std::string(p, len);
    case kJsonbOid:
      // Binary jsonb is a version byte followed by the document's text.
      if (len < 1 || p[0] != 1) return std::nullopt;
      return std::string(p + 1, len - 1);
    default:
      return std::nullopt;
  }
}

// timestamp and timestamptz share the binary form: microseconds since 2000-01-01 as a big-endian
// int64.
std::optional<TimePoint> Rows::Time(int row, int col) const {
  if (IsNull(row, col)) return std::nullopt;
  Oid type = PQftype(result_.get(), col);
  if ((type != kTimestamptzOid && type != kTimestampOid) ||
      PQgetlength(result_.get(), row, col) != 8) {
    return std::nullopt;
  }
  int64_t pg_micros = ReadBigEndian(PQgetvalue(result_.get(), row, col), 8);
  // TimePoint counts nanoseconds in 64 bits: about 1678 to 2262. Anything outside (the
  // year-1 column defaults, infinity) is the zero time.
  constexpr int64_t kLimit = INT64_MAX / 1000 - kPgEpochOffsetMicros;
  // kLimit keeps the shift and the later conversion to nanoseconds inside 64 bits.
  if (pg_micros >= kLimit || pg_micros <= -kLimit) return TimePoint{};
  // Moves to the 1970 epoch: 0 becomes 946684800000000 µs, i.e. 2000-01-01 00:00 UTC.
  int64_t micros = pg_micros + kPgEpochOffsetMicros;
  return TimePoint(
      std::chrono::duration_cast<TimePoint::duration>(std::chrono::microseconds(micros)));
}

// The binary array layout is read in order: dimension count, null flag, element OID, then count
// and lower bound for the one dimension. Each element follows as a 4-byte length, with -1 for
// NULL, and its bytes.
std::optional<std::vector<std::optional<int64_t>>> Rows::IntArray(int row, int col) const {
  if (IsNull(row, col)) return std::nullopt;
  Oid type = PQftype(result_.get(), col);
  if (type != kInt2ArrayOid && type != kInt4ArrayOid && type != kInt8ArrayOid) return std::nullopt;
  const char* p = PQgetvalue(result_.get(), row, col);
  const char* end = p + PQgetlength(result_.get(), row, col);
  // Reads `size` bytes and moves p past them, or gives nullopt when fewer remain.
  auto take = [&](int size) -> std::optional<int64_t> {
    if (end - p < size) return std::nullopt;
    int64_t v = ReadBigEndian(p, size);
    p += size;
    return v;
  };
  std::vector<std::optional<int64_t>> out;
  auto ndim = take(4);
  auto flags = take(4);
  auto elem = take(4);
  if (!ndim || !flags || !elem) return std::nullopt;
  // An empty array has no dimensions and decodes to an empty vector.
  if (*ndim == 0) return out;
  // Multi-dimensional arrays are rejected.
  if (*ndim != 1) return std::nullopt;
  auto count = take(4);
  auto lower = take(4);
  if (!count || !lower || *count < 0) return std::nullopt;
  for (int64_t i = 0; i < *count; ++i) {
    auto len = take(4);
    if (!len) return std::nullopt;
    if (*len < 0) {
      out.emplace_back(std::nullopt);
      continue;
    }
    if (end - p < *len) return std::nullopt;
    // Elements are decoded with the element OID from the header, so an int2 array takes 2 bytes
    // per element.
    auto v = DecodeInt(static_cast<Oid>(*elem), p, static_cast<int>(*len));
    if (!v) return std::nullopt;
    p += *len;
    out.emplace_back(v);
  }
  return out;
}

// The command tag, such as "COMMIT" or "INSERT 0 1"; Tx::Commit compares it.
std::string Rows::CommandStatus() const {
  return result_ ? PQcmdStatus(result_.get()) : "";
}

// Sends one parameterized statement and collects all its results before returning. sent is false
// only when the statement never left the client, which Query and Begin use to decide on a retry;
// usable tells Release whether to keep the connection.
ExecOutcome Exec(pg_conn* conn, std::string_view sql, const Params& params, Deadline deadline,
                 ServerError* server_error) {
  std::vector<Oid> types;
  std::vector<const char*> values;
  types.reserve(params.size());
  values.reserve(params.size());
  for (const auto& p : params) {
    types.push_back(p.Type());
    // A parameter without a value goes as a null pointer, which libpq sends as SQL NULL.
    values.push_back(p.Value() ? p.Value()->c_str() : nullptr);
  }
  std::string text(sql);
  // The final 1 requests binary results, the form the Rows accessors decode; null lengths and
  // formats send parameters as text.
  if (!PQsendQueryParams(conn, text.c_str(), static_cast<int>(params.size()), types.data(),
                         values.data(), nullptr, nullptr, 1)) {
    return {Fail(ConnectionError(conn)), false, PQstatus(conn) == CONNECTION_OK};
  }
  PGresult* last = nullptr;
  std::optional<Error> failure;
  // Every result must be read before the connection is idle. The last successful one is kept and
  // only the first error is reported.
  while (true) {
    while (PQisBusy(conn)) {
      if (!WaitSocket(conn, false, deadline)) {
        if (last) PQclear(last);
        // Stop the statement on the server, then wait for the connection to become idle.
        bool usable = false;
        // A cancel request stops the statement on the server. The connection is kept only if the
        // remaining results drain within kCancelDrain.
        if (PGcancel* cancel = PQgetCancel(conn)) {
          char buf[256];
          PQcancel(cancel, buf, sizeof buf);
          PQfreeCancel(cancel);
          usable = Drain(conn, SteadyClock::now() + kCancelDrain);
        }
        // Marked as sent, so a timed-out statement is never repeated.
        return {Fail(kErrDeadlineExceeded), true, usable};
      }
      if (!PQconsumeInput(conn)) {
        if (last) PQclear(last);
        return {Fail(ConnectionError(conn)), true, false};
      }
    }
    PGresult* res = PQgetResult(conn);
    if (!res) break;
    ExecStatusType status = PQresultStatus(res);
    if (status == PGRES_TUPLES_OK || status == PGRES_COMMAND_OK) {
      if (last) PQclear(last);
      last = res;
    } else {
      if (!failure) failure = ResultError(res, server_error);
      PQclear(res);
    }
  }
  bool usable = PQstatus(conn) == CONNECTION_OK;
  if (failure) {
    if (last) PQclear(last);
    return {Fail(*failure), true, usable};
  }
  // No result and no error: the connection's message is used.
  if (!last) return {Fail(ConnectionError(conn)), true, usable};
  return {Rows(last), true, usable};
}

// Only checks the syntax; no connection is made.
Status ParseConnectionString(const std::string& dsn) {
  char* err = nullptr;
  PQconninfoOption* opts = PQconninfoParse(dsn.c_str(), &err);
  if (!opts) {
    std::string_view reason = ConnectionStringFault(err ? err : "");
    if (err) PQfreemem(err);
    return Fail(reason.empty()
                    ? std::string(kConnectionStringUnparsable)
                    : std::string(kConnectionStringUnparsable) + ": " + std::string(reason));
  }
  PQconninfoFree(opts);
  return Ok();
}

// Passing the whole string as dbname with expansion on lets libpq read it as a key=value string or
// a URI.
Result<pg_conn*> Connect(const std::string& dsn, Deadline deadline) {
  const char* keys[] = {"dbname", nullptr};
  const char* values[] = {dsn.c_str(), nullptr};
  PGconn* conn = PQconnectStartParams(keys, values, 1);
  if (!conn) return Fail("unable to allocate a database connection");
  if (PQstatus(conn) == CONNECTION_BAD) {
    Error e = ConnectionError(conn);
    PQfinish(conn);
    return Fail(e);
  }
  // libpq asks callers to start polling as if writing was requested.
  PostgresPollingStatusType st = PGRES_POLLING_WRITING;
  while (st != PGRES_POLLING_OK) {
    if (st == PGRES_POLLING_FAILED) {
      Error e = ConnectionError(conn);
      PQfinish(conn);
      return Fail(e);
    }
    // Waits for the socket in the direction the last poll status asked for.
    if (!WaitSocket(conn, st == PGRES_POLLING_WRITING, deadline)) {
      PQfinish(conn);
      return Wrap("failed to connect", kErrDeadlineExceeded);
    }
    st = PQconnectPoll(conn);
  }
  return conn;
}

void Disconnect(pg_conn* conn) {
  if (conn) PQfinish(conn);
}

// Checks the connection string, clamps the size to at least 1 and replaces a null logger. It then
// opens one connection within connect_timeout to prove the database is reachable, leaving it idle
// for first use.
Result<std::shared_ptr<Pool>> Pool::Open(std::string dsn, int max_connections,
                                         Duration connect_timeout, log::LoggerPtr logger) {
  if (auto ok = ParseConnectionString(dsn); !ok) return Fail(ok.error());
  std::shared_ptr<Pool> pool(new Pool(std::move(dsn), std::max(1, max_connections),
                                      logger ? std::move(logger) : log::Discard()));
  auto conn = pool->Acquire(SteadyClock::now() + connect_timeout);
  if (!conn) return Fail(conn.error());
  pool->Release(*conn, true);
  return pool;
}

Pool::Pool(std::string dsn, int max_connections, log::LoggerPtr logger)
    : dsn_(std::move(dsn)), max_connections_(max_connections), logger_(std::move(logger)) {}

Pool::~Pool() {
  Close();
}

// Only idle connections are closed here. Those handed out are finished when released, since
// Release sees closed_; notify_all wakes every waiter in Acquire to return kErrPoolClosed.
void Pool::Close() {
  std::vector<pg_conn*> idle;
  {
    std::lock_guard lock(mutex_);
    closed_ = true;
    idle.swap(idle_);
    open_ -= static_cast<int>(idle.size());
  }
  metrics::DbConnectionsOpen(-static_cast<int>(idle.size()));
  released_.notify_all();
  // PQfinish runs outside the lock so a slow close does not block other threads.
  for (auto* c : idle) PQfinish(c);
}

int Pool::OpenConnections() const {
  std::lock_guard lock(mutex_);
  return open_;
}

// Idle connections are tried first, most recently released first. After that a new one is opened
// while open_ is under max_connections_; otherwise the call waits for a release until `deadline`.
Result<pg_conn*> Pool::Acquire(Deadline deadline) {
  const auto start = SteadyClock::now();
  auto handed_out = [&](pg_conn* conn) {
    metrics::DbConnectionAcquired(SteadyClock::now() - start);
    return conn;
  };
  std::unique_lock lock(mutex_);
  while (true) {
    if (closed_) return Fail(kErrPoolClosed);
    if (!idle_.empty()) {
      pg_conn* conn = idle_.back();
      idle_.pop_back();
      if (IdleConnectionAlive(conn)) return handed_out(conn);
      // A dead idle connection gives up its slot, is finished outside the lock, and the loop tries
      // again.
      --open_;
      metrics::DbConnectionsOpen(-1);
      lock.unlock();
      logger_->Warn("dropping a broken database connection");
      PQfinish(conn);
      released_.notify_one();
      lock.lock();
      continue;
    }
    if (open_ < max_connections_) {
      // The slot is reserved before unlocking so concurrent callers cannot open more than
      // max_connections_ between them.
      ++open_;
      lock.unlock();
      auto conn = Connect(dsn_, deadline);
      if (!conn) {
        // A failed connect returns the reserved slot and wakes one waiter, who may try connecting
        // itself.
        lock.lock();
        --open_;
        lock.unlock();
        released_.notify_one();
        return Fail(conn.error());
      }
      metrics::DbConnectionsOpen(1);
      return handed_out(*conn);
    }
    // On a timeout, the call returns only if nothing changed; a release or Close at the last
    // moment sends the loop round again, and spurious wakeups just loop.
    if (released_.wait_until(lock, deadline) == std::cv_status::timeout && idle_.empty() &&
        open_ >= max_connections_ && !closed_) {
      metrics::DbAcquireTimedOut();
      return Wrap("waiting for a database connection", kErrDeadlineExceeded);
    }
  }
}

void Pool::Release(pg_conn* conn, bool usable) {
  metrics::DbConnectionReleased();
  {
    std::lock_guard lock(mutex_);
    // A connection is kept only when the caller and libpq agree it is healthy, the pool is open
    // and no transaction is left open on it; anything else is finished and frees its slot.
    if (usable && !closed_ && PQstatus(conn) == CONNECTION_OK &&
        PQtransactionStatus(conn) == PQTRANS_IDLE) {
      idle_.push_back(conn);
      conn = nullptr;
    } else {
      --open_;
      metrics::DbConnectionsOpen(-1);
    }
  }
  released_.notify_one();
  if (conn) PQfinish(conn);
}

Result<Rows> Pool::Query(std::string_view sql, const Params& params, Duration timeout,
                         ServerError* server_error) {
  // One deadline covers waiting for connections, retries and the statement itself.
  auto deadline = SteadyClock::now() + timeout;
  // A statement that never reached the server (its connection died while idle) is repeated on
  // another connection; once sent it is never repeated.
  for (int attempt = 0;; ++attempt) {
    auto conn = Acquire(deadline);
    if (!conn) return Fail(conn.error());
    ExecOutcome out = Exec(*conn, sql, params, deadline, server_error);
    Release(*conn, out.usable);
    // attempt runs from 0, so with max_connections_ at 2 up to four attempts are made.
    if (!out.sent && attempt <= max_connections_) continue;
    return std::move(out.result);
  }
}

Result<Tx> Pool::Begin(std::string_view begin_sql, Duration timeout) {
  auto deadline = SteadyClock::now() + timeout;
  for (int attempt = 0;; ++attempt) {
    auto conn = Acquire(deadline);
    if (!conn) return Fail(conn.error());
    ExecOutcome out = Exec(*conn, begin_sql, {}, deadline, nullptr);
    // On success the connection is not released; it stays with the Tx until it finishes.
    if (out.result) return Tx(this, *conn);
    Release(*conn, out.usable);
    if (!out.sent && attempt <= max_connections_) continue;
    return Fail(out.result.error());
  }
}

// The source loses its connection so its destructor does nothing.
Tx::Tx(Tx&& other) noexcept : pool_(other.pool_), conn_(other.conn_), usable_(other.usable_) {
  other.conn_ = nullptr;
}

// A transaction left unfinished is rolled back within kCancelDrain, and its connection is reused
// only if that rollback succeeded.
Tx::~Tx() {
  if (!conn_) return;
  // Dropped unfinished: the transaction must not stay open on a pooled connection.
  auto out = Exec(conn_, "ROLLBACK", {}, SteadyClock::now() + kCancelDrain, nullptr);
  Finish(out.result.has_value() && out.usable);
}

void Tx::Finish(bool usable) {
  if (!conn_) return;
  // usable_ turns false once any statement left the connection unusable, and then the connection
  // is never pooled again.
  pool_->Release(conn_, usable && usable_);
  conn_ = nullptr;
}

Result<Rows> Tx::Query(std::string_view sql, const Params& params, Duration timeout,
                       ServerError* server_error) {
  // After Commit, Rollback or a move every call fails.
  if (!conn_) return Fail("transaction is already finished");
  // A statement error leaves the connection with the transaction; Postgres then treats the
  // transaction as aborted, and Commit reports it rolled back.
  ExecOutcome out = Exec(conn_, sql, params, SteadyClock::now() + timeout, server_error);
  if (!out.usable) usable_ = false;
  return std::move(out.result);
}

Status Tx::Commit(Duration timeout) {
  if (!conn_) return Fail("transaction is already finished");
  ExecOutcome out = Exec(conn_, "COMMIT", {}, SteadyClock::now() + timeout, nullptr);
  // The connection goes back before the result is checked, so the Tx is finished even when COMMIT
  // fails.
  Finish(out.usable);
  if (!out.result) return Fail(out.result.error());
  // COMMIT of a failed transaction succeeds as a statement but rolls back.
  if (out.result->CommandStatus() != "COMMIT") return Fail("transaction was rolled back");
  return Ok();
}

Status Tx::Rollback(Duration timeout) {
  if (!conn_) return Fail("transaction is already finished");
  ExecOutcome out = Exec(conn_, "ROLLBACK", {}, SteadyClock::now() + timeout, nullptr);
  // The connection is kept only if the rollback succeeded and left it usable.
  Finish(out.result.has_value() && out.usable);
  if (!out.result) return Fail(out.result.error());
  return Ok();
}

}  // namespace norvane::storage::db
