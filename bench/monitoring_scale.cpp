// Runs the real server against a fresh database holding many simulated Q5 controllers and ICMP
// hosts on loopback, and measures what operators depend on: whether every device is still polled
// once per monitoring period, how many events per second are stored while states change, how
// quickly an alarm reaches the database, and what the server costs in CPU and memory.
//
// Every figure comes from outside the server: poll timings from its log lines (time stamped as
// they are read), events from the database, CPU and memory from /proc. All traffic stays on
// 127.0.0.0/8, and every phase is bounded in time.
#include <fcntl.h>
#include <libpq-fe.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <boost/json.hpp>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "devices/factory.hpp"
#include "storage/db/db.hpp"
#include "support.hpp"
#include "util/crypto.hpp"
#include "util/time.hpp"

namespace norvane::bench {
namespace {

namespace fs = std::filesystem;
using Steady = std::chrono::steady_clock;
using Seconds = std::chrono::duration<double>;

// ---------------------------------------------------------------------------------------------
// Settings

struct Settings {
  std::string dsn;
  std::string database = "norvane_bench";
  std::string norvane = NORVANE_BINARY;
  std::string q5sim = NORVANE_Q5SIM;
  fs::path workdir;
  int controllers = 200;
  int devices = 8;
  int ports = 8;
  int hosts = 250;
  Duration timeout = std::chrono::seconds(2);
  Duration warmup = std::chrono::seconds(20);
  Duration warmup_limit = std::chrono::minutes(5);
  Duration quiet = std::chrono::seconds(20);
  Duration duration = std::chrono::seconds(60);
  Duration round = std::chrono::seconds(4);
  double flip_fraction = 0.5;
  int flip_ports = 4;
  bool use_cache = true;
  // monitoring.events_chan_buffer; 0 leaves the server's default.
  int events_chan_buffer = 0;
  // The simulator stands in for controllers on hardware of their own; at the server's own
  // priority its burst of answers at every cycle start takes the cores the server's timer needs.
  int simulator_nice = 0;
  bool keep_database = false;
  bool fping = true;
  bool pgbench = true;
};

constexpr std::string_view kUsage = R"(usage: monitoring_scale [options]
  --dsn DSN              PostgreSQL server (default: env NORVANE_BENCH_DSN, then NORVANE_TEST_DSN)
  --database NAME        database to recreate for the run (default norvane_bench)
  --norvane PATH         server binary (default: the one built beside this program)
  --q5sim PATH           simulator binary (default: the one built beside this program)
  --workdir DIR          run directory for config and logs (default /tmp/norvane-bench-<pid>)
  --controllers N        simulated controllers (default 200)
  --devices N            Velmar-GX devices on each controller's one circle (default 8)
  --ports N              ports per device (default 8)
  --no-fping             skip probing the same hosts with fping after the server has stopped
  --no-pgbench           skip the commit burst and the pgbench insert run beside it
  --hosts N              ICMP hosts 127.1.0.1, 127.1.0.2 ... (default 250, at most 64000)
  --timeout D            monitoring.timeout (default 2s)
  --warmup D             least warm-up after start (default 20s)
  --warmup-limit D       give up waiting for the warm-up after this (default 5m)
  --quiet D              measured window without state changes (default 20s)
  --duration D           measured window with alarms flipping (default 60s)
  --round D              an alarm is held for one round and reset in the next (default 4s)
  --flip-fraction F      share of controllers that get alarms in each alarm round (default 0.5)
  --flip-ports N         ports put into alarm on each such controller (default 4)
  --no-cache             application.use_cache: false
  --events-chan-buffer N monitoring.events_chan_buffer (default: the server's)
  --simulator-nice N     run the simulator N nice levels down, as if the controllers had
                         cores of their own (default 0: the server's priority)
  --keep-database        leave the database for inspection after the run
)";

Result<Settings> ParseArgs(int argc, char** argv) {
  Settings s;
  if (const char* v = std::getenv("NORVANE_BENCH_DSN"); v && *v) {
    s.dsn = v;
  } else if (const char* t = std::getenv("NORVANE_TEST_DSN"); t && *t) {
    s.dsn = t;
  }
  s.workdir = fs::temp_directory_path() / ("norvane-bench-" + std::to_string(::getpid()));

  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    if (arg == "-h" || arg == "--help") return Fail(std::string(kUsage));
    if (arg == "--no-cache") {
      s.use_cache = false;
      continue;
    }
    if (arg == "--keep-database") {
      s.keep_database = true;
      continue;
    }
    if (arg == "--no-fping") {
      s.fping = false;
      continue;
    }
    if (arg == "--no-pgbench") {
      s.pgbench = false;
      continue;
    }
    std::string value;
    if (auto eq = arg.find('='); eq != std::string::npos) {
      value = arg.substr(eq + 1);
      arg.resize(eq);
    } else if (i + 1 < argc) {
      value = argv[++i];
    } else {
      return Fail("missing value for " + arg + "\n" + std::string(kUsage));
    }
    auto integer = [&](int& out, int lo, int hi) -> Status {
      auto n = ParseIntegerOption(arg, value, lo, hi);
      if (!n) return Fail(n.error());
      out = *n;
      return Ok();
    };
    auto duration = [&](Duration& out) -> Status {
      auto d = ParseDuration(value);
      if (!d || *d <= Duration::zero()) return Fail(arg + ": expected a positive duration");
      out = *d;
      return Ok();
    };
    Status st;
    if (arg == "--dsn") {
      s.dsn = value;
    } else if (arg == "--database") {
      if (!PlainDatabaseName(value))
        return Fail("--database: lower-case letters, digits and _ only");
      s.database = value;
    } else if (arg == "--norvane") {
      s.norvane = value;
    } else if (arg == "--q5sim") {
      s.q5sim = value;
    } else if (arg == "--workdir") {
      s.workdir = value;
    } else if (arg == "--controllers") {
      st = integer(s.controllers, 0, 10000);
    } else if (arg == "--devices") {
      st = integer(s.devices, 1, 64);
    } else if (arg == "--events-chan-buffer") {
      st = integer(s.events_chan_buffer, 1, 1000000);
    } else if (arg == "--simulator-nice") {
      st = integer(s.simulator_nice, 0, 19);
    } else if (arg == "--ports") {
      st = integer(s.ports, 1, 64);
    } else if (arg == "--hosts") {
      st = integer(s.hosts, 0, 64000);
    } else if (arg == "--timeout") {
      st = duration(s.timeout);
    } else if (arg == "--warmup") {
      st = duration(s.warmup);
    } else if (arg == "--warmup-limit") {
      st = duration(s.warmup_limit);
    } else if (arg == "--quiet") {
      st = duration(s.quiet);
    } else if (arg == "--duration") {
      st = duration(s.duration);
    } else if (arg == "--round") {
      st = duration(s.round);
    } else if (arg == "--flip-fraction") {
      auto f = ParseNumber(value);
      if (!f || *f < 0 || *f > 1) return Fail("--flip-fraction: expected 0 to 1");
      s.flip_fraction = *f;
    } else if (arg == "--flip-ports") {
      st = integer(s.flip_ports, 0, 4096);
    } else {
      return Fail("unknown option " + arg + "\n" + std::string(kUsage));
    }
    if (!st) return Fail(st.error());
  }
  if (s.dsn.empty()) {
    return Fail("no PostgreSQL server: give --dsn or set NORVANE_BENCH_DSN or NORVANE_TEST_DSN");
  }
  if (s.controllers + s.hosts == 0) return Fail("nothing to monitor");
  s.flip_ports = std::min(s.flip_ports, s.devices * s.ports);
  return s;
}

// ---------------------------------------------------------------------------------------------
// The server's log

struct Poll {
  Steady::time_point start;
  Duration duration;
};

/// Reads the server's standard error line by line, time stamps each line as it arrives, keeps
/// the finished polls per top-level device and counts warnings and errors by message. Every
/// line also goes to a file for later reading.
class LogReader {
 public:
  LogReader(int fd, const fs::path& copy) : fd_(fd), copy_(copy, std::ios::binary) {
    thread_ = std::thread([this] { Run(); });
  }
  ~LogReader() {
    if (thread_.joinable()) thread_.join();
    ::close(fd_);
  }
  /// Waits until the server has closed its standard error.
  void Join() {
    if (thread_.joinable()) thread_.join();
  }

  std::unordered_map<int64_t, std::vector<Poll>> Polls() const {
    std::lock_guard lock(mu_);
    return polls_;
  }
  /// When each rule pass began: the controller runs one at the end of every cycle.
  std::vector<Steady::time_point> RulePasses() const {
    std::lock_guard lock(mu_);
    return rule_passes_;
  }
  std::map<std::string, int64_t> Problems() const {
    std::lock_guard lock(mu_);
    return problems_;
  }
  int64_t Lines() const {
    std::lock_guard lock(mu_);
    return lines_;
  }
  /// The port of the REST interface, once the server has said it listens.
  std::optional<int> Port() const {
    std::lock_guard lock(mu_);
    return port_;
  }
  /// Live events lost between `from` and `to`: dropped before the fan-out (the controller's
  /// queue stayed full) and missed by a consumer (its queue stayed full).
  std::pair<int64_t, int64_t> Drops(Steady::time_point from, Steady::time_point to) const {
    std::lock_guard lock(mu_);
    auto count = [&](const std::vector<Steady::time_point>& at) {
      return static_cast<int64_t>(
          std::count_if(at.begin(), at.end(), [&](auto t) { return t >= from && t <= to; }));
    };
    return {count(queue_drops_), count(consumer_misses_)};
  }

 private:
  void Run() {
    std::string pending;
    char buf[1 << 16];
    while (true) {
      ssize_t n = ::read(fd_, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      const auto now = Steady::now();
      copy_.write(buf, n);
      pending.append(buf, static_cast<size_t>(n));
      size_t begin = 0;
      for (size_t nl; (nl = pending.find('\n', begin)) != std::string::npos; begin = nl + 1) {
        Line(std::string_view(pending).substr(begin, nl - begin), now);
      }
      pending.erase(0, begin);
    }
    copy_.flush();
  }

  /// The value of field `key` in a formatted line, unquoted.
  static std::optional<std::string> Field(std::string_view line, std::string_view key) {
    const std::string needle = " " + std::string(key) + "=";
    const size_t at = line.find(needle);
    if (at == std::string_view::npos) return std::nullopt;
    size_t i = at + needle.size();
    std::string value;
    if (i < line.size() && line[i] == '"') {
      for (++i; i < line.size() && line[i] != '"'; ++i) {
        if (line[i] == '\\' && i + 1 < line.size()) ++i;
        value += line[i];
      }
      return value;
    }
    const size_t end = line.find(' ', i);
    return std::string(line.substr(i, end == std::string_view::npos ? end : end - i));
  }

  /// The message of a formatted line: after the level, before the padding or the first field.
  static std::string Message(std::string_view rest) {
    size_t end = rest.find("  ");
    for (size_t i = 0; i < rest.size() && i < end; ++i) {
      if (rest[i] != ' ') continue;
      size_t k = i + 1;
      while (k < rest.size() &&
             (std::islower(static_cast<unsigned char>(rest[k])) || rest[k] == '_')) {
        ++k;
      }
      if (k > i + 1 && k < rest.size() && rest[k] == '=') {
        end = i;
        break;
      }
    }
    return std::string(rest.substr(0, std::min(end, rest.size())));
  }

  void Line(std::string_view raw, Steady::time_point now) {
    const std::string line = StripColour(raw);
    std::lock_guard lock(mu_);
    ++lines_;
    if (line.size() < 5) return;
    const std::string_view level = std::string_view(line).substr(0, 4);
    const std::string_view rest = std::string_view(line).substr(5);
    if (level == "INFO") {
      constexpr std::string_view kListening = "HTTP API Server running at";
      if (rest.starts_with(kListening)) {
        const auto addr = Field(line, "addr");
        const size_t colon = addr ? addr->rfind(':') : std::string::npos;
        if (colon != std::string::npos) port_ = std::atoi(addr->c_str() + colon + 1);
        return;
      }
      constexpr std::string_view kFinished = "Monitoring finished ";
      if (rest.substr(0, kFinished.size()) != kFinished) return;
      auto id = Field(line, "id");
      auto duration = Field(line, "duration");
      if (!id || !duration) return;
      auto d = ParseDuration(*duration);
      if (!d) return;
      // The poll began `duration` before its last line was written.
      polls_[std::stoll(*id)].push_back(Poll{now - *d, *d});
      return;
    }
    if (level == "WARN" || level == "ERRO" || level == "FATA" || level == "PANI") {
      const std::string message = Message(rest);
      // With no rule commands stored, as here, every rule pass logs this once.
      if (message == "nothing to do with event - no commands") rule_passes_.push_back(now);
      if (message == "Event was not send to events chan") queue_drops_.push_back(now);
      if (message == "Consumer is busy or closed") consumer_misses_.push_back(now);
      ++problems_[std::string(level) + " " + message];
    }
  }

  int fd_;
  std::ofstream copy_;
  std::thread thread_;
  mutable std::mutex mu_;
  std::unordered_map<int64_t, std::vector<Poll>> polls_;
  std::map<std::string, int64_t> problems_;
  std::vector<Steady::time_point> rule_passes_;
  std::vector<Steady::time_point> queue_drops_;
  std::vector<Steady::time_point> consumer_misses_;
  int64_t lines_ = 0;
  std::optional<int> port_;
};

// ---------------------------------------------------------------------------------------------
// Statistics

struct Summary {
  size_t count = 0;
  double median = 0;
  double p95 = 0;
  double max = 0;
};

Summary Summarise(std::vector<double> values) {
  Summary s;
  s.count = values.size();
  if (values.empty()) return s;
  std::sort(values.begin(), values.end());
  auto rank = [&](double q) {
    const size_t i = static_cast<size_t>(std::ceil(q * static_cast<double>(values.size())));
    return values[std::clamp<size_t>(i, 1, values.size()) - 1];
  };
  s.median = rank(0.5);
  s.p95 = rank(0.95);
  s.max = values.back();
  return s;
}

std::string Show(const Summary& s, std::string_view unit = "s") {
  char buf[160];
  if (s.count == 0) return "no samples";
  std::snprintf(buf, sizeof buf, "median %.3f%.*s  p95 %.3f%.*s  max %.3f%.*s  (n=%zu)", s.median,
                static_cast<int>(unit.size()), unit.data(), s.p95, static_cast<int>(unit.size()),
                unit.data(), s.max, static_cast<int>(unit.size()), unit.data(), s.count);
  return buf;
}

struct Fleet {
  std::vector<int64_t> controller_ids;
  /// Port device ids per controller, by (device - 1) * ports + port.
  std::vector<std::vector<int64_t>> port_ids;
  std::vector<int64_t> host_ids;
  int64_t stored_devices = 0;
  /// Segments of the controllers raised together in one wave, in wave order (empty when the
  /// waves do not divide the controllers evenly).
  std::vector<int64_t> wave_segment_ids;
};

/// Loopback answers every address of 127.0.0.0/8; 250 hosts per /24 keep clear of .0 and .255.
std::string HostAddress(int h) {
  return "127.1." + std::to_string(h / 250) + "." + std::to_string(h % 250 + 1);
}

/// Controllers put into alarm in one wave.
int WaveSize(const Settings& s) {
  return static_cast<int>(std::lround(s.flip_fraction * static_cast<double>(s.controllers)));
}

/// Stores every controller with its discovered tree, as an operator's discovery does, and the
/// ICMP hosts.
Result<Fleet> StoreFleet(const Settings& s, const options::DatabaseOptions& db_options,
                         const Simulator& sim, const std::string& controller_password) {
  auto db = storage::db::DB::New(db_options, log::Discard(), "bench", "bench");
  if (!db) return Wrap("cannot open the bench database", db.error());
  Fleet fleet;
  for (int c = 0; c < s.controllers; ++c) {
    auto controller = StoreController(**db, sim, ControllerName(c), controller_password);
    if (!controller) return Fail(controller.error());
    const auto& by_addr = controller->by_addr;
    const std::string base = std::to_string(controller->id) + ":1:";
    std::vector<int64_t> ports;
    for (int d = 1; d <= s.devices; ++d) {
      for (int p = 0; p < s.ports; ++p) {
        auto it = by_addr.find(base + std::to_string(d) + ":" + std::to_string(p));
        if (it == by_addr.end()) return Fail("discovery of " + ControllerName(c) + " lacks a port");
        ports.push_back(it->second);
      }
    }
    fleet.controller_ids.push_back(controller->id);
    fleet.port_ids.push_back(std::move(ports));
    fleet.stored_devices += static_cast<int64_t>(by_addr.size());
  }
  // An operator resets one wave's alarms with one request for its segment: a reset restarts
  // monitoring, and one restart per controller at storm rates is not how sites are run.
  const int per_wave = WaveSize(s);
  if (per_wave > 0 && s.controllers % per_wave == 0) {
    for (int first = 0; first < s.controllers; first += per_wave) {
      types::Segment segment;
      segment.Name = "wave " + std::to_string(first / per_wave);
      segment.State = types::segment_states::kUnknown;
      segment.DeviceIDs.assign(fleet.controller_ids.begin() + first,
                               fleet.controller_ids.begin() + first + per_wave);
      if (auto st = (*db)->SegmentsStorage().PutSegment(segment); !st) {
        return Wrap("storing a segment", st.error());
      }
      fleet.wave_segment_ids.push_back(segment.ID);
    }
  }
  for (int h = 0; h < s.hosts; ++h) {
    auto host = devices::NewDeviceByType("icmp");
    if (!host) return Fail("no icmp device kind");
    const std::string addr = HostAddress(h);
    host->GetBaseDevice().Description = "Host " + addr;
    if (auto st = host->SetParamsFromBytes(R"({"addr": ")" + addr + R"("})"); !st) {
      return Wrap("host parameters", st.error());
    }
    if (auto st = (*db)->DeviceStorage().PutDevice(host); !st) {
      return Wrap("storing a host", st.error());
    }
    fleet.host_ids.push_back(host->DeviceID());
    ++fleet.stored_devices;
  }
  (*db)->Close();
  return fleet;
}

// ---------------------------------------------------------------------------------------------
// Measurement

struct Snapshot {
  Steady::time_point at;
  CpuTimes server;
  /// Cumulative CPU of each backend serving the bench database.
  std::map<pid_t, CpuTimes> postgres;
  CpuTimes simulator;
  CpuTimes bench;
  std::pair<double, double> machine;
  int64_t events = 0;
  /// Transactions committed in the bench database; each statement outside a transaction is one.
  int64_t commits = 0;
  std::string load;
};

class Bench {
 public:
  explicit Bench(Settings s) : s_(std::move(s)) {}
  ~Bench() {
    if (server_pid_ > 0) {
      ::kill(server_pid_, SIGKILL);
      ::waitpid(server_pid_, nullptr, 0);
    }
  }

  int Run();

 private:
  Status Prepare();
  Status StartServer();
  Status WarmUp();
  Result<Snapshot> Take();
  /// Prints the window's figures; returns the live events lost in it.
  int64_t Phase(std::string_view name, const Snapshot& from, const Snapshot& to);
  void PrintDrops(std::string_view what, Steady::time_point from, Steady::time_point to);
  Status Flip(Duration length);
  void Stop();
  std::map<pid_t, CpuTimes> PostgresCpu();
  Status FalseStateChanges();
  void Fping();
  Status PatchPorts(int controller, const std::vector<int>& ports, bool alarm);
  /// Resets latched alarms through the REST interface (`paths`: the reset routes of segments or
  /// devices), as operators do; returns once every reset has been answered.
  void ResetAlarms(const std::vector<std::string>& paths);
  Status CommitBurst();
  Status Pgbench();

  Settings s_;
  options::DatabaseOptions db_options_;
  std::string controller_password_ = RandomHex(16);
  std::string admin_password_ = RandomHex(32);
  // The session the operator's alarm resets are made with.
  std::string api_base_;
  std::string token_;
  std::unique_ptr<Pg> admin_;
  std::unique_ptr<Pg> pg_;
  Simulator sim_;
  Fleet fleet_;
  pid_t server_pid_ = -1;
  std::unique_ptr<LogReader> log_;
  Steady::time_point server_started_;
  std::vector<double> alarm_latencies_;
  // Ports the benchmark put into alarm; any other device leaving "normal" is a false alarm.
  std::set<int64_t> flipped_ports_;
  double steady_cpu_ = 0;
  double steady_wall_ = 0;
  int64_t alarms_missed_ = 0;
  int64_t alarms_raised_ = 0;
  std::atomic<int64_t> resets_made_ = 0;
  std::atomic<int64_t> resets_failed_ = 0;
  std::mutex reset_answers_mutex_;
  std::map<std::string, int64_t> reset_answers_;
  // The commit burst: events it stored, their rate, and the server's database connections.
  int64_t burst_events_ = 0;
  double burst_rate_ = 0;
  size_t burst_clients_ = 0;
};

std::map<pid_t, CpuTimes> Bench::PostgresCpu() {
  std::map<pid_t, CpuTimes> out;
  auto rows =
      pg_->Query("SELECT pid FROM pg_stat_activity WHERE datname = $1 AND pid <> pg_backend_pid()",
                 {s_.database});
  if (!rows) return out;
  for (const auto& row : *rows) {
    const pid_t pid = std::stoi(row[0]);
    if (auto cpu = ProcessCpu(pid)) out[pid] = *cpu;
  }
  return out;
}

Result<Snapshot> Bench::Take() {
  Snapshot snap;
  snap.at = Steady::now();
  snap.server = ProcessCpu(server_pid_).value_or(CpuTimes{});
  snap.postgres = PostgresCpu();
  snap.simulator = ProcessCpu(sim_.Pid()).value_or(CpuTimes{});
  snap.bench = ProcessCpu(::getpid()).value_or(CpuTimes{});
  snap.machine = MachineJiffies();
  snap.load = LoadAverage();
  auto events = pg_->Count("SELECT count(*) FROM events");
  if (!events) return Fail(events.error());
  snap.events = *events;
  // The statistics of this very transaction are only sent at its end; a new snapshot each time.
  pg_->Query("SELECT pg_stat_clear_snapshot()");
  auto commits =
      pg_->Count("SELECT xact_commit FROM pg_stat_database WHERE datname = $1", {s_.database});
  if (!commits) return Fail(commits.error());
  snap.commits = *commits;
  return snap;
}

Status Bench::Prepare() {
  std::error_code ec;
  fs::remove_all(s_.workdir, ec);
  fs::create_directories(s_.workdir / "frontend", ec);
  if (ec) return Fail("cannot create " + s_.workdir.string() + ": " + ec.message());

  auto admin = Pg::Connect(s_.dsn);
  if (!admin) return Fail(admin.error());
  admin_ = std::make_unique<Pg>(std::move(*admin));
  if (auto r = admin_->Query("DROP DATABASE IF EXISTS " + s_.database + " WITH (FORCE)"); !r) {
    return Fail(r.error());
  }
  if (auto r = admin_->Query("CREATE DATABASE " + s_.database); !r) return Fail(r.error());

  auto dsn = WithDatabase(s_.dsn, s_.database);
  if (!dsn) return Fail(dsn.error());
  db_options_.DSN = *dsn;
  db_options_.ConnectionTimeout = std::chrono::seconds(30);
  db_options_.MaxConnections = 4;
  db_options_.AdminPasswordHash = crypto::HexEncode(crypto::Sha512(admin_password_));
  db_options_.EncryptionKey = RandomHex(64);

  if (auto st = sim_.Start(s_.q5sim, s_.workdir, s_.devices, s_.ports, controller_password_); !st)
    return st;
  // Before any controller is asked: the simulator's threads, one per connection, take on the
  // level of its main thread when they start.
  if (s_.simulator_nice > 0 &&
      ::setpriority(PRIO_PROCESS, static_cast<id_t>(sim_.Pid()), s_.simulator_nice) != 0) {
    return Fail("setting the simulator's nice level: " + std::string(std::strerror(errno)));
  }

  const auto begin = Steady::now();
  auto fleet = StoreFleet(s_, db_options_, sim_, controller_password_);
  if (!fleet) return Fail(fleet.error());
  fleet_ = std::move(*fleet);
  std::printf("stored %lld devices (%d controllers of %d devices x %d ports, %d hosts) in %.1fs\n",
              static_cast<long long>(fleet_.stored_devices), s_.controllers, s_.devices, s_.ports,
              s_.hosts, Seconds(Steady::now() - begin).count());

  auto pg = Pg::Connect(*dsn);
  if (!pg) return Fail(pg.error());
  pg_ = std::make_unique<Pg>(std::move(*pg));
  return Ok();
}

Status Bench::StartServer() {
  const auto url_dsn = db_options_.DSN;
  std::string escaped;
  for (char c : url_dsn) {
    if (c == '"' || c == '\\') escaped += '\\';
    escaped += c;
  }
  std::ofstream(s_.workdir / "norvane.yaml")
      << "processor:\n  auth:\n    token_secret: \"" << RandomHex(64) << "\"\n"
      << "plans:\n  working_directory: ./plans\n  create_directory: true\n"
      << "api:\n  http:\n    addr: \"127.0.0.1:0\"\n"
      << "application:\n  use_cache: " << (s_.use_cache ? "true" : "false") << "\n"
      << "monitoring:\n  timeout: " << FormatDuration(s_.timeout) << "\n"
      << (s_.events_chan_buffer > 0
              ? "  events_chan_buffer: " + std::to_string(s_.events_chan_buffer) + "\n"
              : std::string())
      << "postgres:\n  dsn: \"" << escaped << "\"\n"
      << "  encryption_key: \"" << db_options_.EncryptionKey << "\"\n"
      << "  admin_password_hash: \"" << db_options_.AdminPasswordHash << "\"\n";

  int pipe_fds[2];
  if (::pipe2(pipe_fds, O_CLOEXEC) != 0) return Fail("pipe failed");
  int out_fd =
      ::open((s_.workdir / "norvane.out").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (out_fd < 0) return Fail("cannot create norvane.out");
  server_started_ = Steady::now();
  auto pid = Spawn({s_.norvane}, s_.workdir, out_fd, pipe_fds[1]);
  ::close(out_fd);
  ::close(pipe_fds[1]);
  if (!pid) {
    ::close(pipe_fds[0]);
    return Fail(pid.error());
  }
  server_pid_ = *pid;
  log_ = std::make_unique<LogReader>(pipe_fds[0], s_.workdir / "norvane.log");
  return Ok();
}

Status Bench::WarmUp() {
  const size_t processors = fleet_.controller_ids.size() + fleet_.host_ids.size();
  const auto least = server_started_ + s_.warmup;
  const auto limit = server_started_ + s_.warmup_limit;
  std::optional<double> first_round;
  while (true) {
    int status = 0;
    if (::waitpid(server_pid_, &status, WNOHANG) == server_pid_) {
      server_pid_ = -1;
      return Fail("the server ended during the warm-up; see " +
                  (s_.workdir / "norvane.log").string());
    }
    const auto polls = log_->Polls();
    size_t polled_once = 0;
    size_t polled_thrice = 0;
    for (const auto& [id, list] : polls) {
      (void)id;
      polled_once += !list.empty();
      polled_thrice += list.size() >= 3;
    }
    const auto now = Steady::now();
    if (!first_round && polled_once >= processors) {
      first_round = Seconds(now - server_started_).count();
      std::printf("every device finished its first poll %.1fs after start\n", *first_round);
    }
    if (polled_thrice >= processors && now >= least) return Ok();
    if (now >= limit) {
      return Fail("warm-up not done after " + FormatDuration(s_.warmup_limit) + ": " +
                  std::to_string(polled_thrice) + " of " + std::to_string(processors) +
                  " devices polled three times");
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(250));
  }
}

void Bench::PrintDrops(std::string_view what, Steady::time_point from, Steady::time_point to) {
  const auto [queue, consumers] = log_->Drops(from, to);
  std::printf("live events lost%.*s  %lld (queue full %lld, consumer full %lld)\n",
              static_cast<int>(what.size()), what.data(), static_cast<long long>(queue + consumers),
              static_cast<long long>(queue), static_cast<long long>(consumers));
}

int64_t Bench::Phase(std::string_view name, const Snapshot& from, const Snapshot& to) {
  const double wall = Seconds(to.at - from.at).count();
  std::set<int64_t> controllers(fleet_.controller_ids.begin(), fleet_.controller_ids.end());
  std::vector<double> periods_all, periods_ctl, periods_host;
  std::vector<double> durations_ctl, durations_host;
  std::vector<double> worst_per_device;
  int64_t overruns = 0;
  const double timeout = Seconds(s_.timeout).count();
  for (const auto& [id, list] : log_->Polls()) {
    const bool is_controller = controllers.contains(id);
    std::vector<Steady::time_point> starts;
    for (const auto& poll : list) {
      if (poll.start < from.at || poll.start > to.at) continue;
      starts.push_back(poll.start);
      const double d = Seconds(poll.duration).count();
      (is_controller ? durations_ctl : durations_host).push_back(d);
      overruns += d > timeout;
    }
    std::sort(starts.begin(), starts.end());
    double worst = 0;
    for (size_t i = 1; i < starts.size(); ++i) {
      const double p = Seconds(starts[i] - starts[i - 1]).count();
      periods_all.push_back(p);
      (is_controller ? periods_ctl : periods_host).push_back(p);
      worst = std::max(worst, p);
    }
    if (starts.size() >= 2) worst_per_device.push_back(worst);
  }
  std::vector<double> cycles;
  const auto passes = log_->RulePasses();
  for (size_t i = 1; i < passes.size(); ++i) {
    if (passes[i - 1] >= from.at && passes[i] <= to.at) {
      cycles.push_back(Seconds(passes[i] - passes[i - 1]).count());
    }
  }
  const auto all = Summarise(periods_all);
  const double cpu = to.server.Total() - from.server.Total();
  const double machine_busy = (to.machine.first - from.machine.first) /
                              std::max(1.0, to.machine.second - from.machine.second);

  std::printf("\n== %.*s window: %.1fs (load average at start %s, at end %s)\n",
              static_cast<int>(name.size()), name.data(), wall, from.load.c_str(), to.load.c_str());
  std::printf("controller cycle interval     %s\n", Show(Summarise(cycles)).c_str());
  std::printf("poll period, all devices      %s\n", Show(all).c_str());
  std::printf("poll period, controllers      %s\n", Show(Summarise(periods_ctl)).c_str());
  std::printf("poll period, ICMP hosts       %s\n", Show(Summarise(periods_host)).c_str());
  std::printf("worst period per device       %s\n", Show(Summarise(worst_per_device)).c_str());
  std::printf("poll duration, controllers    %s\n", Show(Summarise(durations_ctl)).c_str());
  std::printf("poll duration, ICMP hosts     %s\n", Show(Summarise(durations_host)).c_str());
  std::printf("polls longer than the period  %lld\n", static_cast<long long>(overruns));
  std::printf("events stored                 %lld (%.1f per second)\n",
              static_cast<long long>(to.events - from.events),
              static_cast<double>(to.events - from.events) / wall);
  std::printf("server CPU                    user %.1fs + sys %.1fs = %.0f%% of one core\n",
              to.server.user - from.server.user, to.server.sys - from.server.sys, 100 * cpu / wall);
  double backends = 0;
  for (const auto& [pid, cpu] : to.postgres) {
    // A backend that started within the window counts from zero.
    auto before = from.postgres.find(pid);
    backends += cpu.Total() - (before == from.postgres.end() ? 0 : before->second.Total());
  }
  std::printf("PostgreSQL CPU (bench db)     %.0f%% of one core (%zu backends)\n",
              100 * backends / wall, to.postgres.size());
  if (to.events > from.events) {
    const double events = static_cast<double>(to.events - from.events);
    std::printf("PostgreSQL CPU per event      %.3f ms\n", 1000 * backends / events);
    // Everything committed in the window counts, the benchmark's own reads included.
    std::printf("statements per event          %.2f (%lld commits)\n",
                static_cast<double>(to.commits - from.commits) / events,
                static_cast<long long>(to.commits - from.commits));
  }
  // Every host is probed RetriesCount (4) times per poll.
  const double probes = 4.0 * static_cast<double>(durations_host.size());
  if (probes > 0) {
    std::printf("server CPU per echo request   %.0f us%s\n", 1e6 * cpu / probes,
                controllers.empty() ? "" : " (controller polling included)");
  }
  std::printf("simulator CPU                 %.0f%% of one core\n",
              100 * (to.simulator.Total() - from.simulator.Total()) / wall);
  const double machine_cpu =
      (to.machine.first - from.machine.first) / static_cast<double>(::sysconf(_SC_CLK_TCK));
  const double ours = cpu + backends + (to.simulator.Total() - from.simulator.Total()) +
                      (to.bench.Total() - from.bench.Total());
  std::printf(
      "machine busy                  %.0f%% of %ld cores; other processes %.0f%% of one "
      "core\n",
      100 * machine_busy, ::sysconf(_SC_NPROCESSORS_ONLN),
      std::max(0.0, 100 * (machine_cpu - ours) / wall));

  // Every device must be polled about once per period: a period counts from the end of the
  // previous cycle, so a period plus a short cycle is on time and a missed cycle doubles it.
  const bool holds = all.count > 0 && all.p95 <= 1.25 * timeout && all.max < 2 * timeout;
  std::printf("%.0fs cycle holds               %s\n", timeout,
              holds ? "yes" : "NO (p95 period above 1.25x or a period of 2x the timeout)");
  // An event stored but missing from the live stream is an alarm an operator does not see.
  PrintDrops("              ", from.at, to.at);
  const auto [queue, consumers] = log_->Drops(from.at, to.at);
  return queue + consumers;
}

/// Sets the alarm flag of the listed ports (by (device - 1) * ports + port) at the simulator.
Status Bench::PatchPorts(int controller, const std::vector<int>& ports, bool alarm) {
  boost::json::object devices;
  for (int index : ports) {
    const std::string d = std::to_string(index / s_.ports + 1);
    const std::string p = std::to_string(index % s_.ports);
    auto& dev = devices[d];
    if (!dev.is_object()) dev.emplace_object();
    auto& list = dev.as_object()["ports"];
    if (!list.is_object()) list.emplace_object();
    list.as_object()[p] = boost::json::object{{"alarm", alarm}};
  }
  boost::json::object body{
      {"circles", boost::json::object{{"1", boost::json::object{{"devices", devices}}}}}};
  return sim_.Patch(ControllerName(controller), boost::json::serialize(body));
}

/// Puts every port of every controller into alarm at once and measures how fast the server
/// stores the events that follow: from the first to the last stored one, so the simulator, the
/// poll timer and the HTTP reads before the first write do not count.
Status Bench::CommitBurst() {
  std::vector<int> all(static_cast<size_t>(s_.devices * s_.ports));
  for (size_t i = 0; i < all.size(); ++i) all[i] = static_cast<int>(i);
  auto before = pg_->Count("SELECT coalesce(max(id), 0) FROM events");
  if (!before) return Fail(before.error());
  for (int c = 0; c < s_.controllers; ++c) {
    for (int index : all) flipped_ports_.insert(fleet_.port_ids[c][index]);
    if (auto st = PatchPorts(c, all, true); !st) return st;
  }
  // Done once nothing new has been stored for three periods; bounded in any case.
  const auto limit = Steady::now() + std::chrono::seconds(60);
  int64_t last = -1;
  auto quiet_since = Steady::now();
  while (Steady::now() < limit) {
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    auto n = pg_->Count("SELECT count(*) FROM events WHERE id > $1", {std::to_string(*before)});
    if (!n) return Fail(n.error());
    if (*n != last) {
      last = *n;
      quiet_since = Steady::now();
    } else if (Steady::now() - quiet_since > 3 * s_.timeout) {
      break;
    }
  }
  burst_clients_ = PostgresCpu().size();
  auto rows = pg_->Query(
      "SELECT count(*), extract(epoch FROM max(stamp) - min(stamp)) FROM events WHERE id > $1",
      {std::to_string(*before)});
  if (!rows || rows->empty()) return Fail(rows ? Error("no burst rows") : rows.error());
  burst_events_ = std::stoll((*rows)[0][0]);
  const double span = (*rows)[0][1].empty() ? 0 : std::stod((*rows)[0][1]);
  burst_rate_ = span > 0 ? static_cast<double>(burst_events_ - 1) / span : 0;
  std::printf("\n== commit burst: every port of every controller into alarm at once\n");
  std::printf("events stored                 %lld in %.2fs = %.0f per second (%zu connections)\n",
              static_cast<long long>(burst_events_), span, burst_rate_, burst_clients_);
  for (int c = 0; c < s_.controllers; ++c) {
    if (auto st = PatchPorts(c, all, false); !st) return st;
  }
  return Ok();
}

/// pgbench on the same server and database, as many clients as the server had connections,
/// inserting as many events-shaped rows one by one into a scratch copy of the events table
/// (same columns, defaults and indexes), with the server's protocol (parameters, no prepared
/// statements). The server's burst rate is compared with its rate.
Status Bench::Pgbench() {
  if (burst_events_ <= 0 || burst_clients_ == 0) return Fail("no commit burst to compare with");
  std::string pgbench;
  for (std::string_view dir : {"/usr/bin", "/usr/lib/postgresql/15/bin", "/usr/local/bin"}) {
    if (fs::exists(fs::path(dir) / "pgbench")) {
      pgbench = (fs::path(dir) / "pgbench").string();
      break;
    }
  }
  if (pgbench.empty()) {
    std::printf("\npgbench is not installed (it comes with postgresql-15); no comparison\n");
    return Ok();
  }
  for (const char* sql :
       {"DROP TABLE IF EXISTS events_pgbench", "DROP SEQUENCE IF EXISTS events_pgbench_id_seq",
        "CREATE TABLE events_pgbench (LIKE events INCLUDING ALL)",
        "CREATE SEQUENCE events_pgbench_id_seq OWNED BY events_pgbench.id",
        "ALTER TABLE events_pgbench ALTER id SET DEFAULT nextval('events_pgbench_id_seq')"}) {
    if (auto r = pg_->Query(sql); !r) return Fail(r.error());
  }
  const fs::path script = s_.workdir / "pgbench-insert.sql";
  std::ofstream(script)
      << "\\set dev random(1, " << std::max<int64_t>(1, fleet_.stored_devices) << ")\n"
      << "INSERT INTO events_pgbench (stamp, event_type, event_state, device_id, msg, device_type, "
         "device_addr, circle_id, q5_device_id, q5_device_type, q5_device_port_id, "
         "q5_device_name, q5_port_device_name) VALUES (now(), 'Device state', 'alarm', :dev, "
         "'device_alarm', 'q5_device_port', 'http://127.0.0.1:1/c/c0001', '1', '3', 'Velmar-GX', "
         "'5', 'Velmar-GX', 'Zone 5');\n";
  // The password goes through the environment, not the command line.
  char* err = nullptr;
  PQconninfoOption* opts = PQconninfoParse(db_options_.DSN.c_str(), &err);
  if (!opts) {
    if (err) PQfreemem(err);
    return Fail("bad connection string");
  }
  std::string conninfo;
  for (PQconninfoOption* o = opts; o->keyword; ++o) {
    if (!o->val) continue;
    if (std::string_view(o->keyword) == "password") {
      ::setenv("PGPASSWORD", o->val, 1);
      continue;
    }
    std::string value;
    for (const char* c = o->val; *c; ++c) {
      if (*c == '\'' || *c == '\\') value += '\\';
      value += *c;
    }
    conninfo += std::string(conninfo.empty() ? "" : " ") + o->keyword + "='" + value + "'";
  }
  PQconninfoFree(opts);
  const int clients = static_cast<int>(burst_clients_);
  const int64_t per_client = std::max<int64_t>(1, burst_events_ / clients);
  const fs::path output = s_.workdir / "pgbench.out";
  int out_fd = ::open(output.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (out_fd < 0) return Fail("cannot write " + output.string());
  auto pid = Spawn({pgbench, "-n", "-M", "extended", "-c", std::to_string(clients), "-j", "2", "-t",
                    std::to_string(per_client), "-f", script.string(), conninfo},
                   s_.workdir, out_fd, out_fd);
  ::close(out_fd);
  ::unsetenv("PGPASSWORD");
  if (!pid) return Fail(pid.error());
  auto code = WaitExit(*pid, std::chrono::minutes(5));
  std::ifstream in(output);
  std::optional<double> tps;
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("tps = ", 0) == 0)
      tps = ParseNumber(line.substr(6, line.find(' ', 6) - 6)).value_or(0);
  }
  if (!code || *code != 0 || !tps || *tps <= 0) {
    return Fail("pgbench failed; see " + output.string());
  }
  std::printf(
      "\n== pgbench: %d clients x %lld single-row inserts into a copy of the events table\n",
      clients, static_cast<long long>(per_client));
  std::printf("inserts per second            %.0f\n", *tps);
  std::printf("server's burst against it      %.0f%% (%.0f events/s against %.0f inserts/s)\n",
              100 * burst_rate_ / *tps, burst_rate_, *tps);
  pg_->Query("DROP TABLE IF EXISTS events_pgbench");
  return Ok();
}

void Bench::ResetAlarms(const std::vector<std::string>& paths) {
  std::atomic<size_t> next = 0;
  auto work = [&] {
    for (size_t i; (i = next++) < paths.size();) {
      auto r = Http("GET", api_base_ + paths[i], "", {"Authorization: Bearer " + token_});
      ++resets_made_;
      // A device's reset answers with the device, a segment's with no content.
      if (!r || r->Status / 100 != 2) {
        ++resets_failed_;
        std::lock_guard lock(reset_answers_mutex_);
        ++reset_answers_[r ? r->Body.substr(0, 80) : r.error().Message()];
      }
    }
  };
  // Several operators at once when each controller is reset on its own.
  std::vector<std::jthread> operators;
  for (size_t i = 0; i < std::min<size_t>(paths.size(), 8); ++i) operators.emplace_back(work);
}

/// Alarm rounds for `length`: in one round a set of ports goes into alarm at the simulator, in
/// the next they go back to normal and the latched states are reset as an operator would.
Status Bench::Flip(Duration length) {
  const int per_round = WaveSize(s_);
  const int ports_per_controller = s_.devices * s_.ports;
  const auto end = Steady::now() + length;
  struct Raised {
    int controller;
    std::vector<int> ports;
  };
  std::vector<Raised> raised;
  double raised_at = 0;
  // Operators' resets still waiting for their answers; the rounds never wait for them, the
  // end of the flipping does.
  std::vector<std::jthread> resetting;

  auto patch = [&](const Raised& r, bool alarm) {
    return PatchPorts(r.controller, r.ports, alarm);
  };

  for (int round = 0; Steady::now() < end; ++round) {
    const auto round_end = std::min(end, Steady::now() + s_.round);
    if (round % 2 == 0) {
      raised.clear();
      const int wave = round / 2;
      for (int k = 0; k < per_round; ++k) {
        Raised r{(wave * per_round + k) % s_.controllers, {}};
        for (int j = 0; j < s_.flip_ports; ++j) {
          // Spread over the devices of the controller and move on every wave.
          r.ports.push_back((j * s_.ports + wave + r.controller) % ports_per_controller);
          flipped_ports_.insert(fleet_.port_ids[r.controller][r.ports.back()]);
        }
        raised.push_back(std::move(r));
      }
      raised_at = Seconds(std::chrono::system_clock::now().time_since_epoch()).count();
      for (const auto& r : raised) {
        if (auto st = patch(r, true); !st) return st;
      }
    } else {
      for (const auto& r : raised) {
        if (auto st = patch(r, false); !st) return st;
      }
      // How long each raised alarm took to be stored; one still missing was never seen.
      std::string ids = "{";
      for (const auto& r : raised) {
        for (int index : r.ports) {
          if (ids.size() > 1) ids += ',';
          ids += std::to_string(fleet_.port_ids[r.controller][index]);
        }
      }
      ids += "}";
      auto rows = pg_->Query(
          "SELECT device_id, extract(epoch FROM min(stamp)) FROM events WHERE device_id = "
          "ANY($1::int[]) AND event_state = 'alarm' AND stamp >= to_timestamp($2) GROUP BY "
          "device_id",
          {ids, std::to_string(raised_at)});
      if (!rows) return Fail(rows.error());
      int64_t expected = 0;
      for (const auto& r : raised) expected += static_cast<int64_t>(r.ports.size());
      alarms_raised_ += expected;
      alarms_missed_ += expected - static_cast<int64_t>(rows->size());
      for (const auto& row : *rows) alarm_latencies_.push_back(std::stod(row[1]) - raised_at);
      // The operator's reset: latched states go back to "unknown" through the server, which
      // also restarts its monitoring. Answered only once the tree reads normal again (or after
      // the server's own bound of about 5 s), so the answers are awaited beside later rounds.
      std::vector<std::string> resets;
      if (!fleet_.wave_segment_ids.empty()) {
        const int64_t segment =
            fleet_
                .wave_segment_ids[static_cast<size_t>(round / 2) % fleet_.wave_segment_ids.size()];
        resets.push_back("/v1/segments/" + std::to_string(segment) + "/alarms/deactivate");
      } else {
        for (const auto& r : raised) {
          resets.push_back("/v1/devices/" + std::to_string(fleet_.controller_ids[r.controller]) +
                           "/alarms/deactivate");
        }
      }
      resetting.emplace_back([this, resets] { ResetAlarms(resets); });
    }
    std::this_thread::sleep_until(round_end);
  }
  // Leave the simulator normal: a last alarm round is cleared at once.
  if (!raised.empty()) {
    for (const auto& r : raised) {
      if (auto st = patch(r, false); !st) return st;
    }
  }
  return Ok();
}

/// Counts the events of the whole run that took a device out of "normal" although the benchmark
/// changed nothing there: only the flipped ports and the devices above them may leave it.
Status Bench::FalseStateChanges() {
  std::string ids = "{";
  for (int64_t id : flipped_ports_) {
    if (ids.size() > 1) ids += ',';
    ids += std::to_string(id);
  }
  ids += "}";
  auto rows = pg_->Query(
      "WITH RECURSIVE up AS (SELECT id, parent_device_id FROM devices WHERE id = ANY($1::int[]) "
      "UNION SELECT d.id, d.parent_device_id FROM devices d JOIN up ON d.id = up.parent_device_id) "
      "SELECT d.device_type, e.event_state, e.msg, count(*) FROM events e "
      "JOIN devices d ON d.id = e.device_id WHERE e.event_state <> 'normal' "
      "AND e.device_id NOT IN (SELECT id FROM up) GROUP BY 1, 2, 3 ORDER BY 4 DESC",
      {ids});
  if (!rows) return Fail(rows.error());
  int64_t total = 0;
  for (const auto& row : *rows) total += std::stoll(row[3]);
  std::printf("\nfalse state changes (devices the benchmark left alone) %lld\n",
              static_cast<long long>(total));
  for (const auto& row : *rows) {
    std::printf("  %8s  %s %s %s\n", row[3].c_str(), row[0].c_str(), row[1].c_str(),
                row[2].c_str());
  }
  if (total > 0) return Fail("false state changes: " + std::to_string(total));
  return Ok();
}

/// Probes the same hosts with fping, with the server's settings (4 requests 300 ms apart, 1 s to
/// answer, a round per monitoring period) for as long as the steady window, and compares CPU
/// per request.
void Bench::Fping() {
  std::string fping;
  for (std::string_view dir : {"/usr/bin", "/usr/sbin", "/usr/local/bin", "/bin"}) {
    if (fs::exists(fs::path(dir) / "fping")) fping = (fs::path(dir) / "fping").string();
  }
  if (fping.empty()) {
    std::printf("\nfping is not installed (scripts/setup installs it); no comparison\n");
    return;
  }
  const fs::path list = s_.workdir / "fping-hosts.txt";
  {
    std::ofstream out(list);
    for (int h = 0; h < s_.hosts; ++h) out << HostAddress(h) << '\n';
  }
  const int rounds = std::max(1, static_cast<int>(steady_wall_ / Seconds(s_.timeout).count()));
  const fs::path output = s_.workdir / "fping.out";
  int out_fd = ::open(output.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (out_fd < 0) {
    std::printf("fping: cannot write %s\n", output.c_str());
    return;
  }
  int64_t lost = 0, sent = 0;
  CpuTimes cpu;
  const auto begin = Steady::now();
  for (int r = 0; r < rounds; ++r) {
    const auto round_end = Steady::now() + s_.timeout;
    rusage before{}, after{};
    ::getrusage(RUSAGE_CHILDREN, &before);
    auto pid =
        Spawn({fping, "-q", "-C", "4", "-p", "300", "-t", "1000", "-i", "0", "-f", list.string()},
              s_.workdir, out_fd, out_fd);
    if (!pid) {
      std::printf("fping: %s\n", pid.error().Message().c_str());
      ::close(out_fd);
      return;
    }
    WaitExit(*pid, std::chrono::seconds(60));
    ::getrusage(RUSAGE_CHILDREN, &after);
    auto seconds = [](const timeval& a, const timeval& b) {
      return static_cast<double>(b.tv_sec - a.tv_sec) +
             static_cast<double>(b.tv_usec - a.tv_usec) / 1e6;
    };
    cpu.user += seconds(before.ru_utime, after.ru_utime);
    cpu.sys += seconds(before.ru_stime, after.ru_stime);
    std::this_thread::sleep_until(round_end);
  }
  ::close(out_fd);
  // "-C" output: "<host> : <ms> <ms> - <ms>", one line per host and round; "-" is a loss.
  std::ifstream in(output);
  for (std::string line; std::getline(in, line);) {
    auto colon = line.find(" : ");
    if (colon == std::string::npos) continue;
    std::istringstream fields(line.substr(colon + 3));
    for (std::string f; fields >> f;) {
      ++sent;
      lost += f == "-";
    }
  }
  std::printf("\n== fping on the same %d hosts, %d rounds of 4 requests in %.1fs\n", s_.hosts,
              rounds, Seconds(Steady::now() - begin).count());
  std::printf("requests %lld, lost %lld; CPU user %.2fs + sys %.2fs = %.0f us per request\n",
              static_cast<long long>(sent), static_cast<long long>(lost), cpu.user, cpu.sys,
              sent > 0 ? 1e6 * cpu.Total() / static_cast<double>(sent) : 0.0);
  const double server_probes = 4.0 * s_.hosts * (steady_wall_ / Seconds(s_.timeout).count());
  if (s_.controllers == 0 && server_probes > 0) {
    std::printf("server in the steady window: %.0f us per request (%.1fs CPU)\n",
                1e6 * steady_cpu_ / server_probes, steady_cpu_);
  }
}

void Bench::Stop() {
  if (server_pid_ <= 0) return;
  const auto begin = Steady::now();
  ::kill(server_pid_, SIGTERM);
  auto code = WaitExit(server_pid_, std::chrono::seconds(30));
  server_pid_ = -1;
  if (code) {
    std::printf("\nserver stopped with status %d after %.1fs\n", *code,
                Seconds(Steady::now() - begin).count());
  } else {
    std::printf("\nserver did not stop within 30s of SIGTERM and was killed\n");
  }
}

int Bench::Run() {
  std::printf("load average before the run: %s\n", LoadAverage().c_str());
  if (auto st = Prepare(); !st) {
    std::fprintf(stderr, "monitoring_scale: %s\n", st.error().Message().c_str());
    return 1;
  }
  if (auto st = StartServer(); !st) {
    std::fprintf(stderr, "monitoring_scale: %s\n", st.error().Message().c_str());
    return 1;
  }
  int rc = 0;
  auto fail = [&](const Error& err) {
    std::fprintf(stderr, "monitoring_scale: %s\n", err.Message().c_str());
    rc = 1;
  };
  Status ready = WarmUp();
  if (ready) {
    if (auto port = log_->Port(); !port) {
      ready = Fail("the server never said where it listens");
    } else {
      api_base_ = "http://127.0.0.1:" + std::to_string(*port);
      auto token = LogIn(api_base_, "admin", admin_password_);
      if (token)
        token_ = std::move(*token);
      else
        ready = Fail(token.error());
    }
  }
  if (!ready) {
    fail(ready.error());
  } else {
    std::printf("warm-up done %.1fs after start, %lld events stored so far\n",
                Seconds(Steady::now() - server_started_).count(),
                static_cast<long long>(pg_->Count("SELECT count(*) FROM events").value_or(-1)));
    auto quiet_from = Take();
    std::this_thread::sleep_for(s_.quiet);
    auto quiet_to = Take();
    auto load_from = Take();
    Status flipped = Flip(s_.duration);
    auto load_to = Take();
    if (!quiet_from || !quiet_to || !load_from || !load_to) {
      fail(Error("cannot read the database during the measurement"));
    } else {
      PrintDrops(" in the warm-up", server_started_, quiet_from->at);
      int64_t lost = Phase("steady (no state changes)", *quiet_from, *quiet_to);
      steady_cpu_ = quiet_to->server.Total() - quiet_from->server.Total();
      steady_wall_ = Seconds(quiet_to->at - quiet_from->at).count();
      lost += Phase("alarms flipping", *load_from, *load_to);
      if (lost > 0) fail(Error("live events lost: " + std::to_string(lost)));
      std::printf("alarms raised at the simulator  %lld, not stored within one round (%s): %lld\n",
                  static_cast<long long>(alarms_raised_), FormatDuration(s_.round).c_str(),
                  static_cast<long long>(alarms_missed_));
      std::printf("alarm latency (raise -> stored event)  %s\n",
                  Show(Summarise(alarm_latencies_)).c_str());
      std::printf("operator resets (REST)         %lld, not answered with success: %lld\n",
                  static_cast<long long>(resets_made_.load()),
                  static_cast<long long>(resets_failed_.load()));
      for (const auto& [answer, n] : reset_answers_) {
        std::printf("  %6lld  %s\n", static_cast<long long>(n), answer.c_str());
      }
    }
    if (!flipped) fail(flipped.error());
    if (s_.pgbench && s_.controllers > 0) {
      const auto from = Steady::now();
      if (auto st = CommitBurst(); !st) fail(st.error());
      PrintDrops(" in the burst", from, Steady::now());
    }
  }
  if (server_pid_ > 0) {
    std::printf("peak memory (VmHWM)            %.1f MiB; threads %ld\n",
                static_cast<double>(ProcessStatus(server_pid_, "VmHWM").value_or(0)) / 1024.0,
                ProcessStatus(server_pid_, "Threads").value_or(0));
    const auto total = ProcessCpu(server_pid_).value_or(CpuTimes{});
    std::printf("server CPU over the whole run    user %.1fs, sys %.1fs, wall %.1fs\n", total.user,
                total.sys, Seconds(Steady::now() - server_started_).count());
  }
  Stop();
  log_->Join();
  sim_.Stop();
  if (auto st = FalseStateChanges(); !st) fail(st.error());
  if (s_.pgbench && burst_events_ > 0) {
    if (auto st = Pgbench(); !st) fail(st.error());
  }
  if (s_.fping && s_.hosts > 0) Fping();

  std::printf("\nserver warnings and errors (count, level, message):\n");
  for (const auto& [message, count] : log_->Problems()) {
    std::printf("  %8lld  %s\n", static_cast<long long>(count), message.c_str());
  }
  std::printf("server log: %s (%lld lines)\n", (s_.workdir / "norvane.log").c_str(),
              static_cast<long long>(log_->Lines()));

  pg_.reset();
  if (!s_.keep_database) {
    if (auto r = admin_->Query("DROP DATABASE IF EXISTS " + s_.database + " WITH (FORCE)"); !r) {
      std::fprintf(stderr, "monitoring_scale: %s\n", r.error().Message().c_str());
    }
  }
  return rc;
}

}  // namespace
}  // namespace norvane::bench

int main(int argc, char** argv) {
  // A closed pipe to the server must not end the benchmark.
  ::signal(SIGPIPE, SIG_IGN);
  auto settings = norvane::bench::ParseArgs(argc, argv);
  if (!settings) {
    std::fprintf(stderr, "%s\n", settings.error().Message().c_str());
    return 2;
  }
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  return norvane::bench::Bench(std::move(*settings)).Run();
}
