// Measures the live event stream of the real server (release build): 200 WebSocket clients
// connected while the simulator flips ports of a controller, one port at a time. Per event it
// reports the time from the flip at the simulator to the arrival at each client, the events each
// client missed, the server's CPU and memory (also per idle connection), and the database
// statements per delivered event, against a window of the same flips with no client connected.
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/json.hpp>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "storage/db/db.hpp"
#include "support.hpp"
#include "util/crypto.hpp"

namespace norvane::bench {
namespace {

namespace fs = std::filesystem;
namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
namespace json = boost::json;
using Steady = std::chrono::steady_clock;

struct Settings {
  std::string dsn;
  std::string database = "norvane_bench_ws";
  std::string norvane = NORVANE_BINARY;
  std::string q5sim = NORVANE_Q5SIM;
  fs::path workdir;
  int clients = 200;
  int devices = 8;
  int ports = 8;
  int flips = 60;
  // Flips are scheduled against the window's start, so with the defaults of 60 flips at 700 ms the
  // flipping part of a window lasts about 42 s, however long each patch takes.
  Duration interval = std::chrono::milliseconds(700);
  // Written into the server's config as monitoring.timeout; it also sizes the settle wait, the
  // wait after each window's last flip and the p99 target.
  Duration monitoring_timeout = std::chrono::seconds(2);
  bool use_cache = true;
  bool keep_database = false;
};

// Printed with errors and on -h/--help, which ParseArgs reports as a failure, so main exits with
// status 2 in that case too.
constexpr std::string_view kUsage = R"(usage: ws_stream [options]
  --dsn DSN              PostgreSQL server (default: env NORVANE_BENCH_DSN, then NORVANE_TEST_DSN)
  --database NAME        database to recreate for the run (default norvane_bench_ws)
  --norvane PATH         server binary (default: the one built beside this program)
  --q5sim PATH           simulator binary (default: the one built beside this program)
  --workdir DIR          run directory for configs and logs (default /tmp/norvane-bench-ws-<pid>)
  --clients N            WebSocket clients (default 200): half log in as the administrator,
                         half as an operator allowed the whole controller (two views)
  --devices N            Velmar-GX devices on the controller's one circle (default 8)
  --ports N              ports per device (default 8)
  --flips N              port flips per window (default 60)
  --interval D           time between flips (default 700ms)
  --monitoring-timeout D monitoring.timeout of the server (default 2s)
  --no-cache             application.use_cache off
  --keep-database        leave the database for inspection after the run
)";

// NORVANE_BENCH_DSN takes precedence over NORVANE_TEST_DSN, and --dsn over both; an empty variable
// counts as unset. Options take their value either as the next argument or after '=', while
// --keep-database and --no-cache take none.
Result<Settings> ParseArgs(int argc, char** argv) {
  Settings s;
  if (const char* v = std::getenv("NORVANE_BENCH_DSN"); v && *v) {
    s.dsn = v;
  } else if (const char* t = std::getenv("NORVANE_TEST_DSN"); t && *t) {
    s.dsn = t;
  }
  // The process id keeps runs started at the same time in separate directories.
  s.workdir = fs::temp_directory_path() / ("norvane-bench-ws-" + std::to_string(::getpid()));
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    if (arg == "-h" || arg == "--help") return Fail(std::string(kUsage));
    if (arg == "--keep-database" || arg == "--no-cache") {
      (arg == "--no-cache" ? s.use_cache : s.keep_database) = arg != "--no-cache";
      continue;
    }
    std::string value;
    // With "--flips=10" the value is "10" and arg is cut back to "--flips" before the name is
    // matched below.
    if (auto eq = arg.find('='); eq != std::string::npos) {
      value = arg.substr(eq + 1);
      arg.resize(eq);
    } else if (i + 1 < argc) {
      value = argv[++i];
    } else {
      return Fail("missing value for " + arg + "\n" + std::string(kUsage));
    }
    // Both helpers report through st, so the single check after the chain of options handles every
    // failure.
    auto integer = [&](int& out, int lo, int hi) -> Status {
      auto n = ParseIntegerOption(arg, value, lo, hi);
      if (!n) return Fail(n.error());
      out = *n;
      return Ok();
    };
    auto duration = [&](Duration& out) -> Status {
      auto d = ParseDuration(value);
      // A zero or negative duration is refused as well as one that does not parse.
      if (!d || *d <= Duration::zero()) return Fail(arg + ": expected a duration such as 2s");
      out = *d;
      return Ok();
    };
    Status st;
    if (arg == "--dsn") {
      s.dsn = value;
    } else if (arg == "--database") {
      // The name is pasted into CREATE and DROP DATABASE, which take no parameters, so only plain
      // names get through.
      if (!PlainDatabaseName(value)) {
        return Fail("--database: lower-case letters, digits and _ only");
      }
      s.database = value;
    } else if (arg == "--norvane") {
      s.norvane = value;
    } else if (arg == "--q5sim") {
      s.q5sim = value;
    } else if (arg == "--workdir") {
      s.workdir = value;
    } else if (arg == "--clients") {
      st = integer(s.clients, 1, 20000);
    } else if (arg == "--devices") {
      st = integer(s.devices, 1, 64);
    } else if (arg == "--ports") {
      st = integer(s.ports, 1, 64);
    } else if (arg == "--flips") {
      st = integer(s.flips, 1, 100000);
    } else if (arg == "--interval") {
      st = duration(s.interval);
    } else if (arg == "--monitoring-timeout") {
      st = duration(s.monitoring_timeout);
    } else {
      return Fail("unknown option " + arg + "\n" + std::string(kUsage));
    }
    if (!st) return Fail(st.error());
  }
  // Checked after every option is read, since --dsn may come anywhere on the line.
  if (s.dsn.empty()) {
    return Fail("no PostgreSQL server: give --dsn or set NORVANE_BENCH_DSN or NORVANE_TEST_DSN");
  }
  return s;
}

// Fractional milliseconds: 700 ms gives 700.0, 1500 us gives 1.5.
double Ms(Duration d) {
  return std::chrono::duration<double, std::milli>(d).count();
}

// ---------------------------------------------------------------------------------------------
// The clients

/// Every client on one I/O thread of the benchmark's own: each reads its stream and notes, for
/// every event, the device, the state and the time it arrived.
class Clients {
 public:
  struct Arrival {
    int64_t device = 0;
    std::string state;
    Steady::time_point at;
  };

  // Closes the sockets and joins the I/O thread before the members go, since queued handlers refer
  // to clients_.
  ~Clients() { Stop(); }

  /// Connects `tokens.size()` clients to "/v1/ws/events/<token>"; fails on the first refused.
  Status Connect(int port, const std::vector<std::string>& tokens) {
    // Each client connects and completes its handshake synchronously on the calling thread, before
    // the I/O thread exists; on a failure the clients connected so far stay in clients_ with no
    // read queued and no thread started.
    for (const auto& token : tokens) {
      auto client = std::make_unique<Client>(ioc_);
      auto& socket = beast::get_lowest_layer(client->ws).socket();
      beast::error_code ec;
      socket.connect(asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), port), ec);
      if (!ec) client->ws.handshake("127.0.0.1", "/v1/ws/events/" + token, ec);
      // The size before push_back is the index of the client that failed.
      if (ec) return Fail("client " + std::to_string(clients_.size()) + ": " + ec.message());
      clients_.push_back(std::move(client));
    }
    // Reads are queued before run() so the context has work and does not return at once; clients_
    // is not resized after this, which keeps the indices the handlers capture valid.
    for (size_t i = 0; i < clients_.size(); ++i) Read(i);
    thread_ = std::thread([this] { ioc_.run(); });
    return Ok();
  }

  size_t Size() const { return clients_.size(); }
  /// Clients whose stream ended.
  size_t Ended() const {
    std::lock_guard lock(mutex_);
    return ended_;
  }
  // A copy taken under the lock, since the I/O thread may still be appending.
  std::vector<Arrival> ArrivalsOf(size_t client) const {
    std::lock_guard lock(mutex_);
    return clients_[client]->arrivals;
  }
  size_t Messages() const {
    std::lock_guard lock(mutex_);
    return messages_;
  }

  // Does nothing when Connect never started the thread. Closing the sockets on the I/O thread
  // makes each pending read end with an error; those handlers queue no further read, so run() runs
  // out of work and the join returns.
  void Stop() {
    if (!thread_.joinable()) return;
    asio::post(ioc_, [this] {
      for (auto& c : clients_) {
        beast::error_code ignored;
        beast::get_lowest_layer(c->ws).socket().close(ignored);
      }
    });
    thread_.join();
  }

 private:
  struct Client {
    explicit Client(asio::io_context& ioc) : ws(ioc) {}
    websocket::stream<beast::tcp_stream> ws;
    beast::flat_buffer buffer;
    std::vector<Arrival> arrivals;
  };

  // Each handler queues the next read of the same client, so every client has one read outstanding
  // at a time. The arrival time is taken before the lock, so waiting for it does not add to the
  // measured latency.
  void Read(size_t i) {
    auto& c = *clients_[i];
    c.ws.async_read(c.buffer, [this, i](beast::error_code ec, size_t) {
      auto& client = *clients_[i];
      const auto now = Steady::now();
      std::lock_guard lock(mutex_);
      // An error ends this client's stream for good: it is counted and no new read is queued.
      if (ec) {
        ++ended_;
        return;
      }
      // Every frame counts as a delivered message whatever its kind; only "Device state" objects
      // carrying object_id become arrivals.
      ++messages_;
      boost::system::error_code parse_ec;
      auto value = json::parse(beast::buffers_to_string(client.buffer.data()), parse_ec);
      // Emptying the buffer keeps the next message from being appended to this one.
      client.buffer.consume(client.buffer.size());
      if (!parse_ec && value.is_object() && value.as_object().contains("object_id") &&
          value.at("type").is_string() && value.at("type").as_string() == "Device state") {
        client.arrivals.push_back(Arrival{value.at("object_id").to_number<int64_t>(),
                                          std::string(value.at("state").as_string()), now});
      }
      Read(i);
    });
  }

  asio::io_context ioc_;
  std::vector<std::unique_ptr<Client>> clients_;
  std::thread thread_;
  mutable std::mutex mutex_;
  size_t ended_ = 0;
  size_t messages_ = 0;
};

// ---------------------------------------------------------------------------------------------
// The run

struct Flip {
  // The stored id of the flipped port, the state its event must carry, and the moment the
  // simulator accepted the patch.
  int64_t device = 0;
  std::string state;
  Steady::time_point at;
};

// Totals of one flipping window: transactions of the bench database, server CPU seconds, and wall
// time including the wait after the last flip.
struct Window {
  std::vector<Flip> flips;
  int64_t transactions = 0;
  double server_cpu = 0;
  double seconds = 0;
};

class Bench {
 public:
  explicit Bench(Settings s) : s_(std::move(s)) {}
  // Kills and reaps a server left running by an early return from Run; a completed run sets
  // server_pid_ to -1, as WaitForServerPort does when the server has already ended.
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
  Result<std::string> LogIn(const std::string& username, const std::string& password);
  Result<std::string> AddOperator();
  /// Flips ports one after another; the port's new state is what each event must carry.
  Result<Window> Flips(const std::string& name);
  Result<int64_t> Transactions();
  std::string Url(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(server_port_) + path;
  }

  Settings s_;
  options::DatabaseOptions db_options_;
  // Fresh per run; the server receives the admin password only as a hash, and the controller
  // password is what the simulator accepts at log-in.
  std::string admin_password_ = RandomHex(32);
  std::string controller_password_ = RandomHex(16);
  // Connection to the database named in --dsn, used to drop and create the bench database and to
  // read its statistics.
  std::unique_ptr<Pg> admin_;
  Simulator sim_;
  StoredController controller_;
  // One entry per port, device by device: "<device>/<port>" for the simulator patch, and the
  // port's stored id, which events carry as object_id.
  std::vector<std::pair<std::string, int64_t>> ports_;  // scheme patch path, device id
  // Kept across windows, so the streamed window continues where the baseline stopped.
  size_t next_flip_ = 0;
  pid_t server_pid_ = -1;
  int server_port_ = 0;
  std::string admin_token_;
};

Status Bench::Prepare() {
  std::error_code ec;
  // Any files of an earlier run are removed; the check below covers create_directories.
  fs::remove_all(s_.workdir, ec);
  fs::create_directories(s_.workdir / "frontend", ec);
  if (ec) return Fail("cannot create " + s_.workdir.string() + ": " + ec.message());
  auto admin = Pg::Connect(s_.dsn);
  if (!admin) return Fail(admin.error());
  admin_ = std::make_unique<Pg>(std::move(*admin));
  // WITH (FORCE) ends other sessions on a database left from an earlier run, so the drop does not
  // fail on them.
  if (auto r = admin_->Query("DROP DATABASE IF EXISTS " + s_.database + " WITH (FORCE)"); !r) {
    return Fail(r.error());
  }
  if (auto r = admin_->Query("CREATE DATABASE " + s_.database); !r) return Fail(r.error());
  auto dsn = WithDatabase(s_.dsn, s_.database);
  if (!dsn) return Fail(dsn.error());
  db_options_.DSN = *dsn;
  // These options serve both the bench's own short-lived connection below and, through
  // StartServer, the server's config.
  db_options_.ConnectionTimeout = std::chrono::seconds(30);
  db_options_.MaxConnections = 4;
  // The server gets the hex SHA-512 of the password; LogIn later sends the password itself.
  db_options_.AdminPasswordHash = crypto::HexEncode(crypto::Sha512(admin_password_));
  db_options_.EncryptionKey = RandomHex(64);
  // The simulator must be running before StoreController, which discovers the tree from it.
  if (auto st = sim_.Start(s_.q5sim, s_.workdir, s_.devices, s_.ports, controller_password_); !st) {
    return st;
  }
  auto db = storage::db::DB::New(db_options_, log::Discard(), "bench", "bench");
  if (!db) return Wrap("cannot open the bench database", db.error());
  auto controller = StoreController(**db, sim_, ControllerName(0), controller_password_);
  (*db)->Close();
  if (!controller) return Fail(controller.error());
  controller_ = std::move(*controller);
  // Addresses are "<controller id>:<circle>:<device>:<port>" with one circle numbered 1, devices
  // from 1 and ports from 0: port 5 of device 3 of controller 7 is "7:1:3:5", kept with patch path
  // "3/5".
  for (int d = 1; d <= s_.devices; ++d) {
    for (int p = 0; p < s_.ports; ++p) {
      const std::string addr =
          std::to_string(controller_.id) + ":1:" + std::to_string(d) + ":" + std::to_string(p);
      auto it = controller_.by_addr.find(addr);
      if (it == controller_.by_addr.end()) return Fail("no stored port " + addr);
      ports_.emplace_back(std::to_string(d) + "/" + std::to_string(p), it->second);
    }
  }
  std::printf("stored controller %lld with its tree: %zu devices (%d devices x %d ports)\n",
              static_cast<long long>(controller_.id), controller_.by_addr.size(), s_.devices,
              s_.ports);
  return Ok();
}

Status Bench::StartServer() {
  std::string escaped;
  // The DSN goes into a YAML double-quoted string, so quotes and backslashes are escaped: pass"w
  // is written as pass\"w.
  for (char c : db_options_.DSN) {
    if (c == '"' || c == '\\') escaped += '\\';
    escaped += c;
  }
  const long long timeout_ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(s_.monitoring_timeout).count();
  std::ofstream(s_.workdir / "norvane.yaml")
      << "processor:\n  auth:\n    token_secret: \"" << RandomHex(64) << "\"\n"
      << "plans:\n  working_directory: ./plans\n  create_directory: true\n"
      << "api:\n  http:\n    addr: \"127.0.0.1:0\"\n"
      << "application:\n  use_cache: " << (s_.use_cache ? "true" : "false") << "\n"
      << "monitoring:\n  timeout: " << timeout_ms << "ms\n"
      << "log:\n  http:\n    level: warn\n"
      << "postgres:\n  dsn: \"" << escaped << "\"\n"
      << "  encryption_key: \"" << db_options_.EncryptionKey << "\"\n"
      << "  admin_password_hash: \"" << db_options_.AdminPasswordHash << "\"\n";
  const fs::path log = s_.workdir / "norvane.log";
  const int out_fd =
      ::open((s_.workdir / "norvane.out").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  // The server's standard error is the log that WaitForServerPort watches; O_CLOEXEC keeps both
  // files out of any later child that does not get them explicitly.
  const int err_fd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (out_fd < 0 || err_fd < 0) return Fail("cannot create the server's output files");
  // The child holds its own copies, so the parent's are closed right away whether or not the spawn
  // succeeded.
  auto pid = Spawn({s_.norvane}, s_.workdir, out_fd, err_fd);
  ::close(out_fd);
  ::close(err_fd);
  if (!pid) return Fail(pid.error());
  server_pid_ = *pid;
  // On failure server_pid_ is -1 when the server has already been reaped; otherwise the destructor
  // kills it.
  auto port = WaitForServerPort(server_pid_, log, std::chrono::seconds(60));
  if (!port) return Fail(port.error());
  server_port_ = *port;
  return Ok();
}

Result<std::string> Bench::LogIn(const std::string& username, const std::string& password) {
  return norvane::bench::LogIn(Url(""), username, password);
}

// Creates the operator "screens" with every stored id of the controller's tree allowed, then logs
// in as it to get the second kind of token.
Result<std::string> Bench::AddOperator() {
  json::array allowed;
  for (const auto& [addr, id] : controller_.by_addr) allowed.push_back(id);
  const std::string password = RandomHex(24);
  json::object user{
      {"username", "screens"},
      {"password", password},
      {"enabled", true},
      {"access", json::object{{"group", "operator"}, {"allowed_device_ids", std::move(allowed)}}}};
  auto r = Http("PUT", Url("/v1/users"), json::serialize(user),
                {"Authorization: Bearer " + admin_token_});
  if (!r) return Wrap("adding the operator", r.error());
  // Only status 200 counts as success; any other is reported with its code.
  if (r->Status != 200) return Fail("adding the operator: status " + std::to_string(r->Status));
  return LogIn("screens", password);
}

// Commits plus rollbacks of the bench database; the difference of two readings gives the
// transactions in between.
Result<int64_t> Bench::Transactions() {
  return admin_->Count(
      "SELECT xact_commit + xact_rollback FROM pg_stat_database WHERE datname = $1", {s_.database});
}

Result<Window> Bench::Flips(const std::string& name) {
  Window w;
  // Statistics are sent by the backends when they go idle; a moment lets them arrive.
  std::this_thread::sleep_for(std::chrono::seconds(1));
  auto tx_before = Transactions();
  if (!tx_before) return Fail(tx_before.error());
  const auto cpu_before = ProcessCpu(server_pid_).value_or(CpuTimes{});
  const auto begin = Steady::now();
  for (int i = 0; i < s_.flips; ++i) {
    // ports_ is walked in a cycle and the pass number picks the state: even passes switch ports
    // off, odd passes back on. With 64 ports and 60 flips, the baseline turns ports 0-59 off; the
    // streamed window turns 60-63 off, then 0-55 back to normal.
    const auto& [path, device] = ports_[next_flip_ % ports_.size()];
    const bool off = (next_flip_ / ports_.size()) % 2 == 0;
    ++next_flip_;
    const auto slash = path.find('/');
    // For path "3/5" switched off the patch is
    // {"circles":{"1":{"devices":{"3":{"ports":{"5":{"off":true}}}}}}}.
    const std::string patch = R"({"circles":{"1":{"devices":{")" + path.substr(0, slash) +
                              R"(":{"ports":{")" + path.substr(slash + 1) + R"(":{"off":)" +
                              (off ? "true" : "false") + "}}}}}}}";
    if (auto st = sim_.Patch(ControllerName(0), patch); !st) return Fail(st.error());
    // The time is taken after Patch returns, so latency runs from the moment the simulator
    // accepted the change.
    w.flips.push_back(Flip{device, off ? "deactivated" : "normal", Steady::now()});
    // Waiting until a point fixed from begin keeps the spacing from drifting by the time Patch
    // takes; when behind schedule, there is no wait.
    std::this_thread::sleep_until(begin + (i + 1) * s_.interval);
  }
  // The last flips are seen by the next cycle or the one after.
  std::this_thread::sleep_for(2 * s_.monitoring_timeout + std::chrono::seconds(1));
  // The seconds include the final wait, so the CPU share covers the whole window: about 42 + 5 =
  // 47 s with the defaults.
  w.seconds = std::chrono::duration<double>(Steady::now() - begin).count();
  w.server_cpu = ProcessCpu(server_pid_).value_or(CpuTimes{}).Total() - cpu_before.Total();
  // Another second, as before the first reading, so the window's last transactions are reported
  // before counting.
  std::this_thread::sleep_for(std::chrono::seconds(1));
  auto tx_after = Transactions();
  if (!tx_after) return Fail(tx_after.error());
  w.transactions = *tx_after - *tx_before;
  std::printf(
      "%s: %d flips in %.1fs; server CPU %.2fs (%.0f%% of one core); %lld database "
      "transactions\n",
      name.c_str(), s_.flips, w.seconds, w.server_cpu, 100 * w.server_cpu / w.seconds,
      static_cast<long long>(w.transactions));
  return w;
}

double Percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  const size_t at = std::min(v.size() - 1, static_cast<size_t>(p * static_cast<double>(v.size())));
  return v[at];
}

int Bench::Run() {
  std::printf("load average before the run: %s (%ld cores)\n", LoadAverage().c_str(),
              ::sysconf(_SC_NPROCESSORS_ONLN));
  bool failed = false;
  // Returns 1 so the early exits can return it directly; the cleanup call uses only the flag,
  // letting the run finish.
  auto fail = [&](const std::string& what, const Error& err) {
    std::fprintf(stderr, "ws_stream: %s: %s\n", what.c_str(), err.Message().c_str());
    failed = true;
    return 1;
  };
  if (auto st = Prepare(); !st) return fail("prepare", st.error());
  if (auto st = StartServer(); !st) return fail("server", st.error());
  auto admin = LogIn("admin", admin_password_);
  if (!admin) return fail("server", admin.error());
  admin_token_ = *admin;
  auto operator_token = AddOperator();
  if (!operator_token) return fail("server", operator_token.error());
  std::printf("server pid %d on port %d, run directory %s; monitoring.timeout %.0f ms, cache %s\n",
              server_pid_, server_port_, s_.workdir.c_str(), Ms(s_.monitoring_timeout),
              s_.use_cache ? "on" : "off");
  // Settle: the first polls store every device's state.
  std::this_thread::sleep_for(3 * s_.monitoring_timeout);

  // The baseline runs with no client connected; its transactions and CPU are subtracted from the
  // streamed window's below.
  auto baseline = Flips("without clients");
  if (!baseline) return fail("flips", baseline.error());

  // VmRSS is in kB; read before any client connects, so the growth per connection can be measured.
  const long rss_before = ProcessStatus(server_pid_, "VmRSS").value_or(0);
  const long threads_before = ProcessStatus(server_pid_, "Threads").value_or(0);
  std::vector<std::string> tokens;
  // Even indexes log in as the administrator, odd ones as the operator: 200 clients give 100 of
  // each.
  for (int i = 0; i < s_.clients; ++i)
    tokens.push_back(i % 2 == 0 ? admin_token_ : *operator_token);
  Clients clients;
  if (auto st = clients.Connect(server_port_, tokens); !st) return fail("clients", st.error());
  // Gives the server time to set up the streams before idle memory and threads are read.
  std::this_thread::sleep_for(std::chrono::seconds(2));
  const long rss_idle = ProcessStatus(server_pid_, "VmRSS").value_or(0);
  const long threads_idle = ProcessStatus(server_pid_, "Threads").value_or(0);
  // kB per client, printed as KiB: 12800 kB more for 200 clients is 64 KiB each, which just meets
  // the target.
  const double per_connection = static_cast<double>(rss_idle - rss_before) / s_.clients;
  std::printf("%d idle streams: VmRSS %.1f MiB -> %.1f MiB (%.1f KiB each); threads %ld -> %ld\n",
              s_.clients, rss_before / 1024.0, rss_idle / 1024.0, per_connection, threads_before,
              threads_idle);

  auto streamed = Flips("with " + std::to_string(s_.clients) + " clients");
  if (!streamed) return fail("flips", streamed.error());

  std::vector<double> latencies;
  size_t lost = 0, worst_lost = 0, clients_losing = 0;
  // For each flip, the first arrival with the same device and state no earlier than the flip
  // counts; with none, the event is missed. Baseline flips have no arrivals, since clients connect
  // afterwards.
  for (size_t c = 0; c < clients.Size(); ++c) {
    const auto arrivals = clients.ArrivalsOf(c);
    size_t missed = 0;
    for (const auto& flip : streamed->flips) {
      auto it = std::find_if(arrivals.begin(), arrivals.end(), [&](const Clients::Arrival& a) {
        return a.device == flip.device && a.state == flip.state && a.at >= flip.at;
      });
      if (it == arrivals.end()) {
        ++missed;
        continue;
      }
      latencies.push_back(Ms(it->at - flip.at));
    }
    lost += missed;
    worst_lost = std::max(worst_lost, missed);
    clients_losing += missed > 0;
  }
  const size_t delivered = clients.Messages();
  // Counted against the stream as the difference from the baseline, which has the same number of
  // flips.
  const int64_t stream_tx = streamed->transactions - baseline->transactions;
  const double p99 = Percentile(latencies, 0.99);
  // One monitoring cycle plus 250 ms: 2250 ms with the defaults.
  const double target = Ms(s_.monitoring_timeout) + 250;
  std::printf("\nflip to arrival over %zu deliveries: p50 %.0f ms, p99 %.0f ms, max %.0f ms\n",
              latencies.size(), Percentile(latencies, 0.5), p99,
              latencies.empty() ? 0.0 : *std::max_element(latencies.begin(), latencies.end()));
  std::printf(
      "events lost: %zu in all, %zu clients lost any, at most %zu for one client; "
      "streams ended: %zu\n",
      lost, clients_losing, worst_lost, clients.Ended());
  std::printf(
      "messages delivered: %zu; database transactions for the stream: %lld "
      "(%.4f per delivered message)\n",
      delivered, static_cast<long long>(stream_tx),
      delivered ? static_cast<double>(stream_tx) / static_cast<double>(delivered) : 0.0);
  // For example, 0.6 s of extra CPU over 12000 messages is 50 us each.
  std::printf("server CPU per delivered message: %.1f us (with clients %.2fs, without %.2fs)\n",
              delivered ? 1e6 * (streamed->server_cpu - baseline->server_cpu) /
                              static_cast<double>(delivered)
                        : 0.0,
              streamed->server_cpu, baseline->server_cpu);
  std::printf("server after the run: VmRSS %.1f MiB, VmHWM %.1f MiB\n",
              ProcessStatus(server_pid_, "VmRSS").value_or(0) / 1024.0,
              ProcessStatus(server_pid_, "VmHWM").value_or(0) / 1024.0);
  std::printf("targets: p99 <= %.0f ms: %s; none lost: %s; <= 64 KiB per idle stream: %s\n", target,
              p99 <= target ? "met" : "MISSED", lost == 0 ? "met" : "MISSED",
              per_connection <= 64 ? "met" : "MISSED");
  std::printf("load average after the run: %s\n", LoadAverage().c_str());

  // Clients close first, then the server gets SIGTERM; WaitExit kills it if it has not ended
  // within 30 s.
  clients.Stop();
  ::kill(server_pid_, SIGTERM);
  if (!WaitExit(server_pid_, std::chrono::seconds(30))) std::printf("server killed after 30s\n");
  server_pid_ = -1;
  sim_.Stop();
  // A failed drop marks the run failed but is otherwise only reported.
  if (!s_.keep_database) {
    if (auto r = admin_->Query("DROP DATABASE IF EXISTS " + s_.database + " WITH (FORCE)"); !r) {
      fail("cleanup", r.error());
    }
  }
  return failed ? 1 : 0;
}

}  // namespace
}  // namespace norvane::bench

// SIGPIPE is ignored so that writing to a closed socket gives an error instead of ending the
// bench.
int main(int argc, char** argv) {
  ::signal(SIGPIPE, SIG_IGN);
  auto settings = norvane::bench::ParseArgs(argc, argv);
  if (!settings) {
    std::fprintf(stderr, "%s\n", settings.error().Message().c_str());
    return 2;
  }
  // Each client holds a socket descriptor, so the soft limit on open files is raised to the hard
  // limit; a failure there is ignored.
  rlimit files{};
  if (::getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur < files.rlim_max) {
    files.rlim_cur = files.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &files);
  }
  // Line buffering makes each report line appear at once even when output goes to a file.
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  return norvane::bench::Bench(std::move(*settings)).Run();
}
