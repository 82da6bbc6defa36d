// Pieces the benchmarks share: a plain PostgreSQL client, child processes and /proc readings,
// the Q5 simulator, and controllers stored with the trees discovered from it.
#pragma once

#include <libpq-fe.h>
#include <sys/types.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "config/options.hpp"
#include "devices/q5/connector/http_client.hpp"
#include "storage/db/db.hpp"
#include "util/error.hpp"
#include "util/time.hpp"

namespace norvane::bench {

Result<double> ParseNumber(std::string_view text);
/// The value of command-line option `option` as a whole number from `lo` to `hi`.
Result<int> ParseIntegerOption(std::string_view option, std::string_view value, int lo, int hi);
std::string RandomHex(size_t digits);

// ---------------------------------------------------------------------------------------------
// PostgreSQL

using Row = std::vector<std::string>;

class Pg {
 public:
  static Result<Pg> Connect(const std::string& dsn);
  Result<std::vector<Row>> Query(const std::string& sql,
                                 const std::vector<std::string>& params = {});
  Result<int64_t> Count(const std::string& sql, const std::vector<std::string>& params = {});

 private:
  explicit Pg(PGconn* conn) : conn_(conn, PQfinish) {}
  std::unique_ptr<PGconn, decltype(&PQfinish)> conn_;
};

/// `dsn` (URL or key/value form) rewritten in key/value form with another database.
Result<std::string> WithDatabase(const std::string& dsn, const std::string& database);

/// Whether `name` may go into CREATE/DROP DATABASE, which take no parameters.
bool PlainDatabaseName(std::string_view name);

// ---------------------------------------------------------------------------------------------
// Processes and /proc

/// Starts `argv` in `dir` with standard output and error on the given descriptors.
Result<pid_t> Spawn(const std::vector<std::string>& argv, const std::filesystem::path& dir,
                    int out_fd, int err_fd, const std::vector<int>& close_fds = {});

/// Exit status, or nullopt when the process did not end within `bound` (it is killed then) or
/// was ended by a signal.
std::optional<int> WaitExit(pid_t pid, Duration bound);

struct CpuTimes {
  double user = 0;
  double sys = 0;
  double Total() const { return user + sys; }
};

/// User and system CPU seconds of a process, from /proc/<pid>/stat.
std::optional<CpuTimes> ProcessCpu(pid_t pid);
/// A "Name:  N kB" (or plain number) line of /proc/<pid>/status.
std::optional<long> ProcessStatus(pid_t pid, std::string_view key);
/// Busy and total jiffies of the whole machine.
std::pair<double, double> MachineJiffies();
std::string LoadAverage();

// ---------------------------------------------------------------------------------------------
// The simulator and the stored devices

/// One circle of `devices` "Velmar-GX" devices with `ports` ports each.
std::string SchemeJson(int devices, int ports);
std::string ControllerName(int c);

Result<devices::q5::connector::HttpResponse> Http(const std::string& method, const std::string& url,
                                                  const std::string& body = "",
                                                  std::vector<std::string> headers = {});

std::string ReadFile(const std::filesystem::path& path);
/// The text without its terminal colour sequences.
std::string StripColour(std::string_view text);
/// Waits for the server's "HTTP API Server running at" entry in `log` and returns the port it
/// bound. Fails when nothing appears within `bound` or the server ends first (then `pid` is set
/// to -1: it has been reaped).
Result<int> WaitForServerPort(pid_t& pid, const std::filesystem::path& log, Duration bound);
/// Logs in at `base` ("http://127.0.0.1:<port>") and returns the session token.
Result<std::string> LogIn(const std::string& base, const std::string& username,
                          const std::string& password);

class Simulator {
 public:
  ~Simulator() { Stop(); }

  /// Starts the simulator `q5sim`, serving every controller name with the scheme of
  /// `devices` x `ports`; each accepts the log-in admin/`password`. Its files go to `workdir`.
  Status Start(const std::string& q5sim, const std::filesystem::path& workdir, int devices,
               int ports, const std::string& password);
  void Stop();

  pid_t Pid() const { return pid_; }
  std::string Base() const { return "http://127.0.0.1:" + std::to_string(port_); }
  std::string ControllerUrl(const std::string& name) const { return Base() + "/c/" + name; }

  Status Patch(const std::string& name, const std::string& patch);

 private:
  pid_t pid_ = -1;
  int port_ = 0;
};

struct StoredController {
  int64_t id = 0;
  /// Stored device ids of the whole tree by internal address ("<id>:<circle>:<device>:<port>").
  std::unordered_map<std::string, int64_t> by_addr;
};

/// Stores controller `name` of the simulator with its discovered tree, as an operator's
/// discovery does.
Result<StoredController> StoreController(storage::db::DB& db, const Simulator& sim,
                                         const std::string& name, const std::string& password);

}  // namespace norvane::bench
