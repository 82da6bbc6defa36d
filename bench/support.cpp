/*
 * Provides the helpers a benchmark run is built from: checked number parsing for options, a small
 * libpq wrapper, process spawning and sampling of /proc, and control of the q5sim simulator and
 * the controllers stored against it. Simulator::Start writes a generated scheme, spawns the
 * simulator with its output sent to files in the work directory, reads the port it prints and
 * checks its health endpoint, and Stop ends it. StoreController then stores a q5 controller
 * pointing at that simulator, discovers its sub-devices and indexes the tree by internal address.
 * Every HTTP call, including those of the simulator and LogIn, goes through Http.
 */
#include "support.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <boost/json.hpp>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <random>
#include <regex>
#include <sstream>
#include <thread>

#include "devices/factory.hpp"
#include "devices/tree_discovery.hpp"

extern char** environ;

namespace norvane::bench {

namespace fs = std::filesystem;
using Steady = std::chrono::steady_clock;

// std::stod accepts a numeric prefix, so comparing `used` with the full length rejects trailing
// text such as "12x". Text with no number or an out-of-range value makes stod throw, and the catch
// turns that into the same failure.
Result<double> ParseNumber(std::string_view text) {
  try {
    size_t used = 0;
    double v = std::stod(std::string(text), &used);
    if (used != text.size()) return Fail("not a number: " + std::string(text));
    return v;
  } catch (const std::exception&) {
    return Fail("not a number: " + std::string(text));
  }
}

Result<int> ParseIntegerOption(std::string_view option, std::string_view value, int lo, int hi) {
  auto n = ParseNumber(value);
  // Both bounds are inclusive, and fractions are rejected by the floor test: "3.5" fails, while
  // "4.0" passes and becomes 4.
  if (!n || *n != std::floor(*n) || *n < lo || *n > hi) {
    return Fail(std::string(option) + ": expected an integer from " + std::to_string(lo) + " to " +
                std::to_string(hi));
  }
  return static_cast<int>(*n);
}

std::string RandomHex(size_t digits) {
  std::random_device rd;
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  // Each digit uses the low four bits of a fresh random_device draw, so the result has exactly
  // `digits` characters from 0-9a-f; zero digits gives an empty string.
  for (size_t i = 0; i < digits; ++i) out += kHex[rd() & 0xf];
  return out;
}

// ---------------------------------------------------------------------------------------------
// PostgreSQL

Result<Pg> Pg::Connect(const std::string& dsn) {
  // PQconnectdb hands back a connection object even when connecting fails, so success is decided
  // by PQstatus rather than by a null check.
  Pg pg(PQconnectdb(dsn.c_str()));
  if (PQstatus(pg.conn_.get()) != CONNECTION_OK) {
    return Fail("cannot connect to PostgreSQL: " + std::string(PQerrorMessage(pg.conn_.get())));
  }
  // The no-op notice processor stops libpq from printing server notices to standard error.
  PQsetNoticeProcessor(
      pg.conn_.get(), [](void*, const char*) {}, nullptr);
  return pg;
}

// Parameters are sent as text for $1, $2 and so on, with null types, lengths and formats, so the
// server infers their types and results come back as text. `values` points into `params`, which
// must stay alive for the call.
Result<std::vector<Row>> Pg::Query(const std::string& sql, const std::vector<std::string>& params) {
  std::vector<const char*> values;
  for (const auto& p : params) values.push_back(p.c_str());
  std::unique_ptr<PGresult, decltype(&PQclear)> res(
      PQexecParams(conn_.get(), sql.c_str(), static_cast<int>(values.size()), nullptr,
                   values.data(), nullptr, nullptr, 0),
      PQclear);
  const auto status = PQresultStatus(res.get());
  // Only results that return rows or complete a command count as success; the failure message
  // carries the SQL text and the server's error.
  if (status != PGRES_TUPLES_OK && status != PGRES_COMMAND_OK) {
    return Fail(sql + ": " + PQresultErrorMessage(res.get()));
  }
  std::vector<Row> rows;
  for (int r = 0; r < PQntuples(res.get()); ++r) {
    Row row;
    for (int c = 0; c < PQnfields(res.get()); ++c) {
      // Each cell is copied with its byte length, so a SQL NULL arrives as an empty value that
      // cannot be told apart from ''.
      row.emplace_back(PQgetvalue(res.get(), r, c), PQgetlength(res.get(), r, c));
    }
    rows.push_back(std::move(row));
  }
  return rows;
}

Result<int64_t> Pg::Count(const std::string& sql, const std::vector<std::string>& params) {
  auto rows = Query(sql, params);
  if (!rows) return Fail(rows.error());
  if (rows->empty() || rows->front().empty()) return Fail(sql + ": no result");
  // The first cell of the first row is read with std::stoll, so the query should select a single
  // integer such as count(*).
  return std::stoll(rows->front().front());
}

/// `dsn` (URL or key/value form) rewritten in key/value form with another database.
Result<std::string> WithDatabase(const std::string& dsn, const std::string& database) {
  char* err = nullptr;
  // PQconninfoParse accepts both URL and key/value forms; on failure `err` may hold a
  // libpq-allocated message that has to be released with PQfreemem.
  PQconninfoOption* opts = PQconninfoParse(dsn.c_str(), &err);
  if (opts == nullptr) {
    std::string text = err ? err : "unparsable";
    if (err) PQfreemem(err);
    return Fail("bad connection string: " + text);
  }
  std::string out;
  auto append = [&](const std::string& key, const std::string& value) {
    std::string escaped;
    for (char c : value) {
      // Inside single-quoted libpq values, quotes and backslashes take a backslash, so a password
      // it's becomes password='it\'s'.
      if (c == '\'' || c == '\\') escaped += '\\';
      escaped += c;
    }
    if (!out.empty()) out += ' ';
    out += key + "='" + escaped + "'";
  };
  for (PQconninfoOption* o = opts; o->keyword != nullptr; ++o) {
    if (std::string_view(o->keyword) == "dbname" || o->val == nullptr) continue;
    append(o->keyword, o->val);
  }
  PQconninfoFree(opts);
  append("dbname", database);
  return out;
}

bool PlainDatabaseName(std::string_view name) {
  // Accepts 1 to 59 characters of lowercase letters, digits and underscores: "bench_01" passes,
  // while "Bench" and "a-b" fail.
  return !name.empty() && name.size() < 60 && std::all_of(name.begin(), name.end(), [](char c) {
    return std::islower(static_cast<unsigned char>(c)) ||
           std::isdigit(static_cast<unsigned char>(c)) || c == '_';
  });
}

// ---------------------------------------------------------------------------------------------
// Processes and /proc

/// Starts `argv` in `dir` with standard output and error on the given descriptors.
Result<pid_t> Spawn(const std::vector<std::string>& argv, const fs::path& dir, int out_fd,
                    int err_fd, const std::vector<int>& close_fds) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // The child changes to `dir` first, then takes the two descriptors as standard output and error,
  // and then closes each descriptor in `close_fds`.
  posix_spawn_file_actions_addchdir_np(&actions, dir.c_str());
  posix_spawn_file_actions_adddup2(&actions, out_fd, STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&actions, err_fd, STDERR_FILENO);
  for (int fd : close_fds) posix_spawn_file_actions_addclose(&actions, fd);
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = -1;
  // posix_spawn does no PATH search, so argv[0] must be a usable path, and argv must not be empty
  // because front() is read. The child inherits this process's environment, and a nonzero rc is an
  // errno value, hence strerror(rc).
  const int rc = posix_spawn(&pid, argv.front().c_str(), &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return Fail("cannot start " + argv.front() + ": " + std::strerror(rc));
  return pid;
}

/// Exit status, or nullopt when the process did not end within `bound` (it is killed then) or
/// was ended by a signal.
std::optional<int> WaitExit(pid_t pid, Duration bound) {
  const auto deadline = Steady::now() + bound;
  int status = 0;
  while (true) {
    // With WNOHANG a return of 0 means the process is still running, so it is polled every 20 ms.
    // A negative return, for example when the pid is not a child or was already reaped, gives
    // nullopt at once.
    pid_t r = ::waitpid(pid, &status, WNOHANG);
    // A process ended by a signal fails WIFEXITED and so also yields nullopt.
    if (r == pid) return WIFEXITED(status) ? std::optional(WEXITSTATUS(status)) : std::nullopt;
    if (r < 0) return std::nullopt;
    // Past the deadline the process is sent SIGKILL and then reaped by a blocking wait, so no
    // zombie is left behind.
    if (Steady::now() >= deadline) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &status, 0);
      return std::nullopt;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

/// User and system CPU seconds of a process, from /proc/<pid>/stat.
std::optional<CpuTimes> ProcessCpu(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // The command name may hold blanks and parentheses; the fields follow its last ')'.
  const auto close = text.rfind(')');
  if (close == std::string::npos) return std::nullopt;
  // close + 2 skips the ')' and the following blank, so fields[0] is the process state. A missing
  // process leaves the text empty, and the search above then returns nullopt.
  std::istringstream rest(text.substr(close + 2));
  std::vector<std::string> fields;
  for (std::string f; rest >> f;) fields.push_back(f);
  // utime and stime are fields 14 and 15 of the line, 12 and 13 after the name.
  if (fields.size() < 13) return std::nullopt;
  const double tick = static_cast<double>(::sysconf(_SC_CLK_TCK));
  // The counters are in clock ticks; with a tick rate of 100, a utime of 250 gives 2.5 seconds.
  return CpuTimes{std::stod(fields[11]) / tick, std::stod(fields[12]) / tick};
}

/// A "Name:  N kB" (or plain number) line of /proc/<pid>/status.
std::optional<long> ProcessStatus(pid_t pid, std::string_view key) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);) {
    // The key must be followed directly by ':', so "VmRSS" does not match "VmRSSx". atol skips the
    // blanks and stops at " kB", so "VmRSS:   1234 kB" gives 1234.
    if (line.rfind(key, 0) == 0 && line.size() > key.size() && line[key.size()] == ':') {
      return std::atol(line.c_str() + key.size() + 1);
    }
  }
  return std::nullopt;
}

/// Busy and total jiffies of the whole machine.
std::pair<double, double> MachineJiffies() {
  std::ifstream in("/proc/stat");
  std::string cpu;
  in >> cpu;
  double total = 0;
  double idle = 0;
  for (int i = 0; i < 10; ++i) {
    double v = 0;
    if (!(in >> v)) break;
    total += v;
    if (i == 3 || i == 4) idle += v;  // idle, iowait
  }
  return {total - idle, total};
}

std::string LoadAverage() {
  std::ifstream in("/proc/loadavg");
  std::string a, b, c;
  in >> a >> b >> c;
  // Joins the 1, 5 and 15 minute load averages with single blanks.
  return a + " " + b + " " + c;
}

// ---------------------------------------------------------------------------------------------
// The simulator and the stored devices

std::string SchemeJson(int device_count, int port_count) {
  namespace json = boost::json;
  // Builds circle "1" with devices "1" to device_count. Each device has ports "0" to port_count-1
  // and an options.ports array of the same length, each entry with channel_configuration 1. For
  // one device and two ports this gives devices {"1": {..., "ports": {"0", "1"}, "options":
  // {"ports": [two entries]}}}.
  json::object devices;
  for (int d = 1; d <= device_count; ++d) {
    json::object ports;
    json::array options;
    for (int p = 0; p < port_count; ++p) {
      ports[std::to_string(p)] =
          json::object{{"id", p}, {"description", "Zone " + std::to_string(p)}};
      options.push_back(json::object{{"channel_configuration", 1}});
    }
    devices[std::to_string(d)] = json::object{{"type", "Velmar-GX"},
                                              {"description", "Box " + std::to_string(d)},
                                              {"enabled", true},
                                              {"ports", std::move(ports)},
                                              {"options", json::object{{"ports", options}}}};
  }
  json::object circle{
      {"id", "1"}, {"description", "Loop"}, {"enabled", true}, {"devices", std::move(devices)}};
  return json::serialize(json::object{{"circles", json::object{{"1", std::move(circle)}}}});
}

std::string ControllerName(int c) {
  char buf[16];
  // Zero-pads to four digits: 7 becomes "c0007", while 12345 becomes "c12345", which still fits
  // the buffer.
  std::snprintf(buf, sizeof buf, "c%04d", c);
  return buf;
}

Result<devices::q5::connector::HttpResponse> Http(const std::string& method, const std::string& url,
                                                  const std::string& body,
                                                  std::vector<std::string> headers) {
  // The JSON content type is added even to GET requests, but a body is attached only for other
  // methods. Requests time out after 10 seconds, and response bodies may reach 64 << 20 =
  // 67,108,864 bytes.
  headers.emplace_back("Content-Type: application/json");
  devices::q5::connector::HttpRequest request{.Method = method,
                                              .Url = url,
                                              .Headers = std::move(headers),
                                              .Timeout = std::chrono::seconds(10),
                                              .MaxBodySize = 64 << 20};
  if (method != "GET") request.Body = body;
  return devices::q5::connector::Perform(request);
}

std::string ReadFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

std::string StripColour(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    // Skips from ESC '[' through the next 'm', so "\x1b[32mok\x1b[0m" becomes "ok". An ESC not
    // followed by '[' is kept, and a sequence with no 'm' ends the output there.
    if (text[i] == '\x1b' && i + 1 < text.size() && text[i + 1] == '[') {
      const size_t m = text.find('m', i);
      if (m == std::string_view::npos) break;
      i = m;
      continue;
    }
    out += text[i];
  }
  return out;
}

// The whole log is reread every 50 ms. The greedy \S* makes the capture the digits after the last
// colon, so "addr=[::]:8080" gives 8080. If the server has already exited, it is reaped here and
// `pid` is set to -1 so the caller does not wait for it or kill it again.
Result<int> WaitForServerPort(pid_t& pid, const fs::path& log, Duration bound) {
  static const std::regex kAddr(R"(HTTP API Server running at[^\n]*addr=\S*:(\d+))");
  const auto deadline = Steady::now() + bound;
  while (Steady::now() < deadline) {
    int status = 0;
    if (::waitpid(pid, &status, WNOHANG) == pid) {
      pid = -1;
      return Fail("the server ended at start-up; see " + log.string());
    }
    std::smatch m;
    const std::string text = StripColour(ReadFile(log));
    if (std::regex_search(text, m, kAddr)) return std::stoi(m[1]);
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return Fail("the server did not start listening within " + FormatDuration(bound) + "; see " +
              log.string());
}

Result<std::string> LogIn(const std::string& base, const std::string& username,
                          const std::string& password) {
  boost::json::object body{{"username", username}, {"password", password}};
  auto r = Http("POST", base + "/v1/login", boost::json::serialize(body));
  if (!r) return Wrap("log-in", r.error());
  boost::system::error_code ec;
  auto answer = boost::json::parse(r->Body, ec);
  // A non-200 status, an unparsable body or a missing or non-string token all fail with only the
  // status in the message.
  if (r->Status != 200 || ec || !answer.is_object() || !answer.as_object().contains("token") ||
      !answer.as_object().at("token").is_string()) {
    return Fail("log-in: status " + std::to_string(r->Status));
  }
  return std::string(answer.as_object().at("token").as_string());
}

Status Simulator::Start(const std::string& q5sim, const fs::path& workdir, int devices, int ports,
                        const std::string& password) {
  const fs::path scheme = workdir / "scheme.json";
  // The temporary stream is flushed and closed at the end of this statement, before the simulator
  // is started.
  std::ofstream(scheme) << SchemeJson(devices, ports);
  const fs::path out = workdir / "q5sim.out";
  // O_CLOEXEC keeps these descriptors out of the child except through the dup2 onto standard
  // output and error. The parent closes its own copies right after spawning.
  int out_fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  int err_fd =
      ::open((workdir / "q5sim.err").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (out_fd < 0 || err_fd < 0) return Fail("cannot create the simulator's output files");
  auto pid =
      Spawn({q5sim, "--scheme", scheme.string(), "--password", password}, workdir, out_fd, err_fd);
  ::close(out_fd);
  ::close(err_fd);
  if (!pid) return Fail(pid.error());
  pid_ = *pid;
  // It prints its port as the first line.
  const auto deadline = Steady::now() + std::chrono::seconds(20);
  // The loop relies on port_ being 0 before Start. A line is taken only once text follows it, so a
  // half-written number is never read, and atoi returns 0 for a non-numeric line, which means
  // polling simply continues.
  while (port_ == 0 && Steady::now() < deadline) {
    std::ifstream in(out);
    std::string line;
    if (std::getline(in, line) && !in.eof()) port_ = std::atoi(line.c_str());
    if (port_ == 0) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  if (port_ == 0) return Fail("q5sim printed no port");
  auto health = Http("GET", Base() + "/_sim/health");
  if (!health || health->Status != 200) return Fail("q5sim does not answer");
  return Ok();
}

void Simulator::Stop() {
  // Stop does nothing when the simulator never started or was already stopped. After SIGTERM,
  // WaitExit allows 5 seconds and then sends SIGKILL; resetting pid_ makes a second call harmless.
  if (pid_ <= 0) return;
  ::kill(pid_, SIGTERM);
  WaitExit(pid_, std::chrono::seconds(5));
  pid_ = -1;
}

Status Simulator::Patch(const std::string& name, const std::string& patch) {
  auto r = Http("POST", Base() + "/_sim/" + name + "/patch", patch);
  if (!r) return Fail(r.error());
  // Any reply other than 200, including other 2xx codes, counts as failure.
  if (r->Status != 200) return Fail("q5sim patch: status " + std::to_string(r->Status));
  return Ok();
}

namespace {

// Maps the internal address of every device in the subtree to its id and skips null children. When
// two devices share an address, the one visited later overwrites the earlier entry.
void IndexByAddr(const types::DevicePtr& device, std::unordered_map<std::string, int64_t>& out) {
  out[device->GetBaseDevice().DeviceInternalAddr] = device->DeviceID();
  for (const auto& sub : device->GetSubDevices()) {
    if (sub) IndexByAddr(sub, out);
  }
}

}  // namespace

Result<StoredController> StoreController(storage::db::DB& db, const Simulator& sim,
                                         const std::string& name, const std::string& password) {
  auto controller = devices::NewDeviceByType("q5");
  if (!controller) return Fail("no q5 device kind");
  controller->GetBaseDevice().Description = "Controller " + name;
  boost::json::object params{
      {"addr", sim.ControllerUrl(name)}, {"username", "admin"}, {"password", password}};
  if (auto st = controller->SetParamsFromBytes(boost::json::serialize(params)); !st) {
    return Wrap("controller parameters", st.error());
  }
  controller->GetBaseDevice().ConnectionTimeout = std::chrono::seconds(2);
  // The controller is stored twice: once with its parameters and two-second timeout before
  // discovery, and again after DiscoverSubDevices has filled in its tree.
  if (auto st = db.DeviceStorage().PutDevice(controller); !st) {
    return Wrap("storing a controller", st.error());
  }
  if (auto st = devices::DiscoverSubDevices(*controller); !st) {
    return Wrap("discovering " + name, st.error());
  }
  if (auto st = db.DeviceStorage().PutDevice(controller); !st) {
    return Wrap("storing a controller tree", st.error());
  }
  // The id is read after both stores; by_addr then covers the controller itself and every
  // discovered sub-device.
  StoredController stored{.id = controller->DeviceID(), .by_addr = {}};
  IndexByAddr(controller, stored.by_addr);
  return stored;
}

}  // namespace norvane::bench
