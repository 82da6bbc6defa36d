// Measures the HTTP API of the real server (release build) side by side with a stock nginx
// serving the same JSON bytes as static files, in one run on loopback: requests per second and
// latency under wrk for GET /health and for an authenticated GET /v1/devices/{id} of a whole
// controller tree, and the memory that a thousand idle keep-alive connections cost.
//
// The figures that matter are the ratios to nginx: both run on the same machine at the same
// time, so the load of other processes weighs on both alike.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <boost/json.hpp>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "storage/db/db.hpp"
#include "support.hpp"
#include "util/crypto.hpp"
#include "util/time.hpp"

namespace norvane::bench {
namespace {

namespace fs = std::filesystem;
using Steady = std::chrono::steady_clock;

// Run settings; ParseArgs fills dsn from the environment and workdir from the process id, and any
// field can be overridden on the command line.
struct Settings {
  std::string dsn;
  std::string database = "norvane_bench_http";
  std::string norvane = NORVANE_BINARY;
  std::string q5sim = NORVANE_Q5SIM;
  std::string wrk = "wrk";
  std::string nginx = "/usr/sbin/nginx";
  fs::path workdir;
  int devices = 8;
  int ports = 8;
  int threads = 2;
  int connections = 64;
  Duration duration = std::chrono::seconds(10);
  int idle = 1000;
  /// log.http.level of the server; empty keeps its default.
  std::string http_log_level;
  bool keep_database = false;
};

constexpr std::string_view kUsage = R"(usage: http_api [options]
  --dsn DSN              PostgreSQL server (default: env NORVANE_BENCH_DSN, then NORVANE_TEST_DSN)
  --database NAME        database to recreate for the run (default norvane_bench_http)
  --norvane PATH         server binary (default: the one built beside this program)
  --q5sim PATH           simulator binary (default: the one built beside this program)
  --wrk PATH             load generator (default wrk)
  --nginx PATH           reference server (default /usr/sbin/nginx)
  --workdir DIR          run directory for configs and logs (default /tmp/norvane-bench-http-<pid>)
  --devices N            Velmar-GX devices on the controller's one circle (default 8)
  --ports N              ports per device (default 8)
  --threads N            wrk threads (default 2)
  --connections N        wrk connections (default 64)
  --duration D           length of each wrk run (default 10s)
  --idle N               idle keep-alive connections for the memory figure (default 1000)
  --http-log-level L     log.http.level of the server, e.g. warn to leave out the access log
                         of successful requests (default: the server's default)
  --keep-database        leave the database for inspection after the run
)";

// Environment first, then options in order, so --dsn wins over NORVANE_BENCH_DSN and that over
// NORVANE_TEST_DSN. Each option takes --name=value or --name value; --help returns the usage as
// the error, which main prints before returning 2.
Result<Settings> ParseArgs(int argc, char** argv) {
  Settings s;
  if (const char* v = std::getenv("NORVANE_BENCH_DSN"); v && *v) {
    s.dsn = v;
  } else if (const char* t = std::getenv("NORVANE_TEST_DSN"); t && *t) {
    s.dsn = t;
  }
  // The process id keeps two concurrent runs out of each other's directory, which Prepare empties.
  s.workdir = fs::temp_directory_path() / ("norvane-bench-http-" + std::to_string(::getpid()));
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    if (arg == "-h" || arg == "--help") return Fail(std::string(kUsage));
    if (arg == "--keep-database") {
      s.keep_database = true;
      continue;
    }
    std::string value;
    // For --devices=8 the value is 8 and arg is cut back to --devices, so both forms meet the same
    // checks below.
    if (auto eq = arg.find('='); eq != std::string::npos) {
      value = arg.substr(eq + 1);
      arg.resize(eq);
    } else if (i + 1 < argc) {
      value = argv[++i];
    } else {
      return Fail("missing value for " + arg + "\n" + std::string(kUsage));
    }
    // Reads arg and value by reference, so it parses the option of the current pass and rejects
    // numbers outside [lo, hi].
    auto integer = [&](int& out, int lo, int hi) -> Status {
      auto n = ParseIntegerOption(arg, value, lo, hi);
      if (!n) return Fail(n.error());
      out = *n;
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
    } else if (arg == "--wrk") {
      s.wrk = value;
    } else if (arg == "--nginx") {
      s.nginx = value;
    } else if (arg == "--workdir") {
      s.workdir = value;
    } else if (arg == "--devices") {
      st = integer(s.devices, 1, 64);
    } else if (arg == "--ports") {
      st = integer(s.ports, 1, 64);
    } else if (arg == "--threads") {
      st = integer(s.threads, 1, 64);
    } else if (arg == "--connections") {
      st = integer(s.connections, 1, 10000);
    } else if (arg == "--http-log-level") {
      // The level is written unquoted into the server's YAML, so only letters are taken.
      if (value.empty() || !std::all_of(value.begin(), value.end(), [](char c) {
            return std::isalpha(static_cast<unsigned char>(c));
          })) {
        return Fail("--http-log-level: expected a level name");
      }
      s.http_log_level = value;
    } else if (arg == "--idle") {
      st = integer(s.idle, 0, 100000);
    } else if (arg == "--duration") {
      // wrk takes whole seconds and Load rounds down, so anything under one second is refused.
      auto d = ParseDuration(value);
      if (!d || *d < std::chrono::seconds(1)) return Fail(arg + ": expected at least 1s");
      s.duration = *d;
    } else {
      return Fail("unknown option " + arg + "\n" + std::string(kUsage));
    }
    if (!st) return Fail(st.error());
  }
  if (s.dsn.empty()) {
    return Fail("no PostgreSQL server: give --dsn or set NORVANE_BENCH_DSN or NORVANE_TEST_DSN");
  }
  // wrk gives each thread at least one connection and refuses to start otherwise.
  if (s.connections < s.threads) return Fail("--connections must be at least --threads");
  return s;
}

/// A loopback port that was free a moment ago, for a program that must be told its port.
Result<int> FreePort() {
  // Binds port 0 on loopback so the kernel picks the port, reads it back with getsockname and
  // closes the socket; nothing holds the port afterwards, so another program can take it before
  // nginx binds.
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return Fail("socket: " + std::string(std::strerror(errno)));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    ::close(fd);
    return Fail("cannot find a free port: " + std::string(std::strerror(errno)));
  }
  ::close(fd);
  return ntohs(addr.sin_port);
}

/// Resident memory of `pid` and of its children (nginx's workers), in KiB.
long ResidentKiB(pid_t pid) {
  // Adds VmRSS of pid and of the processes listed in its main thread's children file, which lists
  // only direct children; a status that cannot be read counts as 0.
  long total = ProcessStatus(pid, "VmRSS").value_or(0);
  std::ifstream children("/proc/" + std::to_string(pid) + "/task/" + std::to_string(pid) +
                         "/children");
  for (pid_t child; children >> child;) total += ProcessStatus(child, "VmRSS").value_or(0);
  return total;
}

// ---------------------------------------------------------------------------------------------
// wrk

struct LoadResult {
  double rps = 0;
  double p50_ms = 0;
  double p99_ms = 0;
  long long requests = 0;
  long long non_2xx = 0;
  long long socket_errors = 0;
  std::string load;  // load average when the run began
};

/// "1.23ms", "850.00us", "1.02s", "1.5m" in milliseconds.
std::optional<double> WrkTime(const std::string& text) {
  // Number and unit must make up the whole text; for example 850.00us gives 0.85 and 1.5m gives
  // 90,000.
  static const std::regex kTime(R"(([0-9.]+)(us|ms|s|m|h))");
  std::smatch m;
  if (!std::regex_match(text, m, kTime)) return std::nullopt;
  const double v = std::stod(m[1]);
  const std::string unit = m[2];
  if (unit == "us") return v / 1000;
  if (unit == "ms") return v;
  if (unit == "s") return v * 1000;
  if (unit == "m") return v * 60'000;
  return v * 3'600'000;
}

// Requests per second, p50 and p99 are required and their absence is an error; the request count,
// non-2xx count and socket errors stay 0 when their lines are missing, as wrk prints the last two
// only when non-zero. The four socket error kinds are added into one figure.
Result<LoadResult> ParseWrk(const std::string& out) {
  LoadResult r;
  std::smatch m;
  static const std::regex kRps(R"(Requests/sec:\s+([0-9.]+))");
  // The newline and indent tie the match to the latency distribution lines rather than to other
  // percentages in the output.
  static const std::regex kP50(R"(\n\s+50%\s+(\S+))");
  static const std::regex kP99(R"(\n\s+99%\s+(\S+))");
  static const std::regex kCount(R"((\d+) requests in)");
  static const std::regex kNon2xx(R"(Non-2xx or 3xx responses:\s+(\d+))");
  static const std::regex kErrors(
      R"(Socket errors: connect (\d+), read (\d+), write (\d+), timeout (\d+))");
  if (!std::regex_search(out, m, kRps)) return Fail("no Requests/sec in wrk's output:\n" + out);
  r.rps = std::stod(m[1]);
  if (!std::regex_search(out, m, kP50)) return Fail("no latency distribution in wrk's output");
  auto p50 = WrkTime(m[1]);
  if (!std::regex_search(out, m, kP99)) return Fail("no latency distribution in wrk's output");
  auto p99 = WrkTime(m[1]);
  if (!p50 || !p99) return Fail("unreadable latency in wrk's output");
  r.p50_ms = *p50;
  r.p99_ms = *p99;
  if (std::regex_search(out, m, kCount)) r.requests = std::stoll(m[1]);
  if (std::regex_search(out, m, kNon2xx)) r.non_2xx = std::stoll(m[1]);
  if (std::regex_search(out, m, kErrors)) {
    for (int i = 1; i <= 4; ++i) r.socket_errors += std::stoll(m[i]);
  }
  return r;
}

// ---------------------------------------------------------------------------------------------
// Idle keep-alive connections

/// Opens `count` connections to 127.0.0.1:`port`, makes one keep-alive request on each (so
/// each is a used, idle connection as a browser leaves it) and keeps them open.
class IdleConnections {
 public:
  ~IdleConnections() { Close(); }

  // Connections are opened one after another, each waiting for its full answer before the next. On
  // a failure the sockets already opened stay in fds_ and are closed by Close or the destructor;
  // the ten-second receive timeout turns a silent server into an error instead of a hang.
  Status Open(int port, int count, const std::string& path) {
    const std::string request =
        "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: keep-alive\r\n\r\n";
    for (int i = 0; i < count; ++i) {
      const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      if (fd < 0) return Fail("socket: " + std::string(std::strerror(errno)));
      fds_.push_back(fd);
      timeval tv{.tv_sec = 10, .tv_usec = 0};
      ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
      sockaddr_in addr{};
      addr.sin_family = AF_INET;
      addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      addr.sin_port = htons(static_cast<uint16_t>(port));
      if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        return Fail("connection " + std::to_string(i) + ": " + std::strerror(errno));
      }
      if (::send(fd, request.data(), request.size(), MSG_NOSIGNAL) !=
          static_cast<ssize_t>(request.size())) {
        return Fail("connection " + std::to_string(i) + ": send failed");
      }
      if (auto st = ReadAnswer(fd); !st) {
        return Fail("connection " + std::to_string(i) + ": " + st.error().Message());
      }
    }
    return Ok();
  }

  /// How many of the connections the peer has closed so far.
  int ClosedByPeer() const {
    int closed = 0;
    for (int fd : fds_) {
      pollfd p{.fd = fd, .events = POLLIN | POLLRDHUP, .revents = 0};
      // A zero timeout makes poll only sample; an idle keep-alive socket that turns readable or
      // reports a hang-up or error is counted as closed by the server.
      if (::poll(&p, 1, 0) == 1 && (p.revents & (POLLIN | POLLRDHUP | POLLHUP | POLLERR))) {
        ++closed;
      }
    }
    return closed;
  }

  void Close() {
    for (int fd : fds_) ::close(fd);
    fds_.clear();
  }

 private:
  /// Reads one answer: the header, then Content-Length bytes.
  static Status ReadAnswer(int fd) {
    std::string got;
    char buf[16384];
    size_t need = std::string::npos;
    // need stays npos until the header is complete, then becomes header, blank line and body: a
    // header ending at byte 100 with Content-Length: 15 gives 100 + 4 + 15 = 119. Bytes past need
    // are discarded.
    while (need == std::string::npos || got.size() < need) {
      const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n <= 0) return Fail(n == 0 ? "closed before the answer" : std::strerror(errno));
      got.append(buf, static_cast<size_t>(n));
      if (need != std::string::npos) continue;
      const size_t end = got.find("\r\n\r\n");
      if (end == std::string::npos) continue;
      if (got.compare(0, 12, "HTTP/1.1 200") != 0) return Fail("answer " + got.substr(0, 12));
      std::string head = got.substr(0, end);
      // The header is lower-cased so Content-Length is found in any case; an answer without it,
      // such as a chunked one, is refused.
      std::transform(head.begin(), head.end(), head.begin(),
                     [](unsigned char c) { return std::tolower(c); });
      const size_t cl = head.find("\r\ncontent-length:");
      if (cl == std::string::npos) return Fail("answer without Content-Length");
      need = end + 4 + std::stoul(head.substr(cl + 17));
    }
    return Ok();
  }

  std::vector<int> fds_;
};

// ---------------------------------------------------------------------------------------------
// The run

class Bench {
 public:
  explicit Bench(Settings s) : s_(std::move(s)) {}
  // Kills and reaps any process still running, which covers the early returns of Run; StopServer
  // and StopNginx set the pid to -1 so a stopped process is not signalled again.
  ~Bench() {
    for (pid_t* pid : {&server_pid_, &nginx_pid_}) {
      if (*pid > 0) {
        ::kill(*pid, SIGKILL);
        ::waitpid(*pid, nullptr, 0);
      }
    }
  }

  int Run();

 private:
  Status Prepare();
  Status StartServer();
  Status LogIn();
  Status StartNginx();
  Result<LoadResult> Load(const std::string& url, bool authorised);
  /// Resident memory of `pid` before and after `idle` connections to `port`.
  Status IdleMemory(const std::string& name, pid_t pid, int port);
  void StopServer();
  void StopNginx();

  std::string ServerUrl(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(server_port_) + path;
  }
  std::string NginxUrl(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(nginx_port_) + path;
  }

  Settings s_;
  options::DatabaseOptions db_options_;
  // Random per run; Prepare stores its SHA-512 as the administrator hash and LogIn sends it as it
  // is.
  std::string admin_password_ = RandomHex(32);
  std::string controller_password_ = RandomHex(16);
  std::unique_ptr<Pg> admin_;
  Simulator sim_;
  // The stored controller; its id names the measured device path and the size of by_addr is the
  // device count printed.
  StoredController controller_;
  pid_t server_pid_ = -1;
  int server_port_ = 0;
  pid_t nginx_pid_ = -1;
  int nginx_port_ = 0;
  std::string token_;
  // Set by every failure reported in Run; the exit code is 1 when it is set.
  bool failed_ = false;
};

// Order matters: the work directory is emptied and made again, the database is dropped with FORCE,
// which ends sessions still on it, and created empty; the simulator starts before StoreController
// is given it, through a DB handle closed right after.
Status Bench::Prepare() {
  std::error_code ec;
  fs::remove_all(s_.workdir, ec);
  fs::create_directories(s_.workdir / "frontend", ec);
  fs::create_directories(s_.workdir / "nginx" / "www", ec);
  if (ec) return Fail("cannot create " + s_.workdir.string() + ": " + ec.message());
  // Readable by nginx's workers, which drop root.
  fs::permissions(s_.workdir, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                  fs::perms::others_read | fs::perms::others_exec);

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
  // The stored form of the administrator's password: the hexadecimal SHA-512.
  db_options_.AdminPasswordHash = crypto::HexEncode(crypto::Sha512(admin_password_));
  db_options_.EncryptionKey = RandomHex(64);

  if (auto st = sim_.Start(s_.q5sim, s_.workdir, s_.devices, s_.ports, controller_password_); !st) {
    return st;
  }
  auto db = storage::db::DB::New(db_options_, log::Discard(), "bench", "bench");
  if (!db) return Wrap("cannot open the bench database", db.error());
  auto controller = StoreController(**db, sim_, ControllerName(0), controller_password_);
  (*db)->Close();
  if (!controller) return Fail(controller.error());
  controller_ = std::move(*controller);
  std::printf("stored controller %lld with its tree: %zu devices (%d devices x %d ports)\n",
              static_cast<long long>(controller_.id), controller_.by_addr.size(), s_.devices,
              s_.ports);
  return Ok();
}

// Backslash and double quote are escaped because the DSN goes inside a YAML double-quoted string;
// a DSN holding a"b is written a\"b.
Status Bench::StartServer() {
  std::string escaped;
  for (char c : db_options_.DSN) {
    if (c == '"' || c == '\\') escaped += '\\';
    escaped += c;
  }
  std::ofstream(s_.workdir / "norvane.yaml")
      << "processor:\n  auth:\n    token_secret: \"" << RandomHex(64) << "\"\n"
      << "plans:\n  working_directory: ./plans\n  create_directory: true\n"
      << "api:\n  http:\n    addr: \"127.0.0.1:0\"\n"
      << "postgres:\n  dsn: \"" << escaped << "\"\n"
      << "  encryption_key: \"" << db_options_.EncryptionKey << "\"\n"
      << "  admin_password_hash: \"" << db_options_.AdminPasswordHash << "\"\n";
  // The log section is appended only when a level was given, so the server's own default applies
  // otherwise.
  if (!s_.http_log_level.empty()) {
    std::ofstream(s_.workdir / "norvane.yaml", std::ios::app)
        << "log:\n  http:\n    level: " << s_.http_log_level << "\n";
  }
  const fs::path log = s_.workdir / "norvane.log";
  const int out_fd =
      ::open((s_.workdir / "norvane.out").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  const int err_fd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (out_fd < 0 || err_fd < 0) return Fail("cannot create the server's output files");
  auto pid = Spawn({s_.norvane}, s_.workdir, out_fd, err_fd);
  ::close(out_fd);
  ::close(err_fd);
  if (!pid) return Fail(pid.error());
  server_pid_ = *pid;

  auto port = WaitForServerPort(server_pid_, log, std::chrono::seconds(60));
  if (!port) return Fail(port.error());
  server_port_ = *port;
  return Ok();
}

Status Bench::LogIn() {
  auto token = norvane::bench::LogIn(ServerUrl(""), "admin", admin_password_);
  if (!token) return Fail(token.error());
  token_ = std::move(*token);
  return Ok();
}

Status Bench::StartNginx() {
  auto port = FreePort();
  if (!port) return Fail(port.error());
  nginx_port_ = *port;
  // worker_connections is at least 768, else the idle connections plus wrk's plus 64; with the
  // defaults that is 1000 + 64 + 64 = 1128. types { } with default_type makes every file
  // application/json.
  const fs::path dir = s_.workdir / "nginx";
  // The stock configuration of the distribution, with its own paths and port; the connection
  // limit of a worker is raised so that it can hold the idle connections too.
  std::ofstream(dir / "nginx.conf")
      << "worker_processes auto;\n"
      << "pid " << (dir / "nginx.pid").string() << ";\n"
      << "error_log " << (dir / "error.log").string() << ";\n"
      << "events { worker_connections " << std::max(768, s_.idle + s_.connections + 64) << "; }\n"
      << "http {\n"
      << "  sendfile on;\n  tcp_nopush on;\n  types_hash_max_size 2048;\n"
      << "  keepalive_timeout 65;\n"
      << "  default_type application/json;\n  types { }\n"
      << "  access_log " << (dir / "access.log").string() << ";\n"
      << "  client_body_temp_path " << (dir / "tmp").string() << ";\n"
      << "  proxy_temp_path " << (dir / "tmp").string() << ";\n"
      << "  fastcgi_temp_path " << (dir / "tmp").string() << ";\n"
      << "  uwsgi_temp_path " << (dir / "tmp").string() << ";\n"
      << "  scgi_temp_path " << (dir / "tmp").string() << ";\n"
      << "  server {\n    listen 127.0.0.1:" << nginx_port_ << ";\n"
      << "    root " << (dir / "www").string() << ";\n  }\n"
      << "}\n";
  const int out_fd =
      ::open((dir / "nginx.out").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (out_fd < 0) return Fail("cannot create nginx.out");
  // -p and -c keep nginx on the run directory, and daemon off keeps it in the foreground as this
  // program's child, so waitpid can see it end; stdout and stderr share nginx.out.
  auto pid = Spawn({s_.nginx, "-e", (dir / "error.log").string(), "-p", dir.string(), "-c",
                    (dir / "nginx.conf").string(), "-g", "daemon off;"},
                   dir, out_fd, out_fd);
  ::close(out_fd);
  if (!pid) return Fail(pid.error());
  nginx_pid_ = *pid;
  // Polls every 50 ms for up to 20 s; /health answers 200 only once nginx serves the file Run
  // wrote before starting it, and a reaped pid means nginx has already exited.
  const auto deadline = Steady::now() + std::chrono::seconds(20);
  while (Steady::now() < deadline) {
    int status = 0;
    if (::waitpid(nginx_pid_, &status, WNOHANG) == nginx_pid_) {
      nginx_pid_ = -1;
      return Fail("nginx ended at start-up: " + ReadFile(dir / "nginx.out") +
                  ReadFile(dir / "error.log"));
    }
    if (auto r = Http("GET", NginxUrl("/health")); r && r->Status == 200) return Ok();
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return Fail("nginx does not answer; see " + (dir / "error.log").string());
}

Result<LoadResult> Bench::Load(const std::string& url, bool authorised) {
  // The token goes in a script file rather than on a command line.
  const fs::path script = s_.workdir / "wrk.lua";
  {
    std::ofstream out(script);
    // Without authorisation the script stays empty and wrk sends its default request.
    if (authorised) out << "wrk.headers[\"Authorization\"] = \"Bearer " << token_ << "\"\n";
  }
  // Owner-only access, since the file may hold the bearer token; Run removes it after the last
  // load.
  fs::permissions(script, fs::perms::owner_read | fs::perms::owner_write);
  const fs::path out = s_.workdir / "wrk.out";
  const int fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return Fail("cannot create wrk.out");
  LoadResult r;
  // Read before wrk starts, so each row shows the load its run began under.
  const std::string load = LoadAverage();
  std::string wrk = s_.wrk;
  // A bare name is looked up in /usr/bin, then /usr/local/bin; a name found in neither is passed
  // on unchanged.
  if (wrk.find('/') == std::string::npos) {
    for (const char* dir : {"/usr/bin/", "/usr/local/bin/"}) {
      if (::access((std::string(dir) + wrk).c_str(), X_OK) == 0) {
        wrk = dir + wrk;
        break;
      }
    }
  }
  // wrk is given whole seconds, at least one, and a minute beyond the duration to finish; a
  // timeout or a non-zero exit fails with wrk's output.
  const long seconds =
      std::max<long>(1, std::chrono::duration_cast<std::chrono::seconds>(s_.duration).count());
  auto pid = Spawn({wrk, "-t" + std::to_string(s_.threads), "-c" + std::to_string(s_.connections),
                    "-d" + std::to_string(seconds) + "s", "--latency", "-s", script.string(), url},
                   s_.workdir, fd, fd);
  ::close(fd);
  if (!pid) return Fail(pid.error());
  auto code = WaitExit(*pid, s_.duration + std::chrono::seconds(60));
  if (!code || *code != 0) return Fail("wrk failed: " + ReadFile(out));
  auto parsed = ParseWrk(ReadFile(out));
  if (!parsed) return Fail(parsed.error());
  parsed->load = load;
  return parsed;
}

// Samples memory and threads, opens the connections, waits two seconds and samples again; the
// per-connection figure is growth over idle, e.g. +20 MiB over 1000 connections is 20480 / 1000 =
// 20.48 KiB each. Connections the peer closed are only printed, and only the server is held to the
// 50 MiB target.
Status Bench::IdleMemory(const std::string& name, pid_t pid, int port) {
  const long before = ResidentKiB(pid);
  const long threads_before = ProcessStatus(pid, "Threads").value_or(0);
  // idle's destructor closes the connections when this returns.
  IdleConnections idle;
  const auto begin = Steady::now();
  if (auto st = idle.Open(port, s_.idle, "/health"); !st) {
    return Wrap(name + ": opening idle connections", st.error());
  }
  const double opened = std::chrono::duration<double>(Steady::now() - begin).count();
  // Let the server settle: buffers freed after the answers, timers armed.
  std::this_thread::sleep_for(std::chrono::seconds(2));
  const long after = ResidentKiB(pid);
  const long threads_after = ProcessStatus(pid, "Threads").value_or(0);
  const int closed = idle.ClosedByPeer();
  std::printf(
      "%-8s VmRSS %7.1f MiB -> %7.1f MiB with %d idle keep-alive connections: +%.1f MiB "
      "(%.1f KiB each); threads %ld -> %ld; opened in %.1fs; closed by the server after 2s: %d\n",
      name.c_str(), before / 1024.0, after / 1024.0, s_.idle, (after - before) / 1024.0,
      s_.idle > 0 ? static_cast<double>(after - before) / s_.idle : 0.0, threads_before,
      threads_after, opened, closed);
  if (name == "norvane") {
    const double added = (after - before) / 1024.0;
    std::printf("target: %d idle connections add <= 50 MiB: %s\n", s_.idle,
                added <= 50 ? "met" : "MISSED");
  }
  return Ok();
}

// SIGTERM, then up to 30 s for the exit; the pid is cleared either way, so the destructor does not
// signal it again.
void Bench::StopServer() {
  if (server_pid_ <= 0) return;
  ::kill(server_pid_, SIGTERM);
  auto code = WaitExit(server_pid_, std::chrono::seconds(30));
  server_pid_ = -1;
  if (!code) std::printf("server did not stop within 30s of SIGTERM and was killed\n");
}

void Bench::StopNginx() {
  if (nginx_pid_ <= 0) return;
  ::kill(nginx_pid_, SIGQUIT);
  // SIGQUIT asks nginx for a graceful shutdown; the wait's result is not checked.
  WaitExit(nginx_pid_, std::chrono::seconds(10));
  nginx_pid_ = -1;
}

// One table row; the columns line up with the header Run prints before the wrk runs.
std::string Row(const std::string& what, const LoadResult& r) {
  char buf[256];
  std::snprintf(buf, sizeof buf, "  %-9s %10.0f %9.2f %9.2f %9lld %8lld   %s", what.c_str(), r.rps,
                r.p50_ms, r.p99_ms, r.non_2xx, r.socket_errors, r.load.c_str());
  return buf;
}

// Steps in order: prepare, start and log in to the server, fetch its answers, write them into
// nginx's root, start nginx and check it serves the same bytes, measure idle memory, run wrk
// against both, print the server's final figures and clean up. Early returns leave running
// processes to the destructor.
int Bench::Run() {
  std::error_code ec;
  std::printf("load average before the run: %s (%ld cores)\n", LoadAverage().c_str(),
              ::sysconf(_SC_NPROCESSORS_ONLN));
  auto fail = [&](const std::string& what, const Error& err) {
    std::fprintf(stderr, "http_api: %s: %s\n", what.c_str(), err.Message().c_str());
    failed_ = true;
  };
  if (auto st = Prepare(); !st) {
    fail("prepare", st.error());
    return 1;
  }
  if (auto st = StartServer(); !st) {
    fail("server", st.error());
    return 1;
  }
  if (auto st = LogIn(); !st) {
    fail("server", st.error());
    StopServer();
    return 1;
  }

  // The answers nginx is to serve, byte for byte.
  auto health = Http("GET", ServerUrl("/health"));
  if (!health || health->Status != 200) {
    fail("server",
         health ? Error("GET /health: status " + std::to_string(health->Status)) : health.error());
    StopServer();
    return 1;
  }
  const std::string device_path = "/v1/devices/" + std::to_string(controller_.id);
  // A device read that does not answer 200 is reported and left out of the load runs, and makes
  // the exit code 1 at the end.
  auto device = Http("GET", ServerUrl(device_path), "", {"Authorization: Bearer " + token_});
  const bool device_ready = device && device->Status == 200;
  if (!device_ready) {
    std::printf("GET %s answers %s: the device read is not measured\n", device_path.c_str(),
                device ? std::to_string(device->Status).c_str() : device.error().Message().c_str());
  }
  const fs::path www = s_.workdir / "nginx" / "www";
  // www/health matches the URL path, so nginx serves this file for GET /health.
  std::ofstream(www / "health", std::ios::binary) << health->Body;
  if (device_ready) {
    fs::create_directories(www / "v1" / "devices");
    // The dot keeps the path relative: joining www with /v1/devices/7 would replace www
    // altogether, as std::filesystem does for an absolute right-hand side, while ./v1/devices/7
    // lands inside it.
    std::ofstream(www / ("." + device_path), std::ios::binary) << device->Body;
    size_t devices_in_answer = 0;
    // Counts occurrences of the device_type key as the devices in the answer; ++at moves past each
    // match.
    for (size_t at = 0; (at = device->Body.find("\"device_type\"", at)) != std::string::npos;
         ++at) {
      ++devices_in_answer;
    }
    std::printf("GET %s: %zu bytes, %zu devices in the answer\n", device_path.c_str(),
                device->Body.size(), devices_in_answer);
  }
  std::printf("GET /health: %zu bytes\n", health->Body.size());
  if (auto st = StartNginx(); !st) {
    fail("nginx", st.error());
    StopServer();
    return 1;
  }
  // Each answer is fetched from nginx and compared byte for byte; a mismatch marks the run failed
  // but the measurements go on.
  for (const std::string& path : {std::string("/health"), device_path}) {
    if (path != "/health" && !device_ready) continue;
    auto copy = Http("GET", NginxUrl(path));
    const std::string& original = path == "/health" ? health->Body : device->Body;
    if (!copy || copy->Status != 200 || copy->Body != original) {
      fail("nginx", Error("does not serve the same bytes for " + path));
    }
  }
  std::printf("server pid %d on port %d, nginx pid %d on port %d; run directory %s\n\n",
              server_pid_, server_port_, nginx_pid_, nginx_port_, s_.workdir.c_str());

  // Memory first, before the load runs leave buffers behind in either process.
  std::printf("== memory with idle connections (after one GET /health on each)\n");
  // With --idle 0 the memory section is skipped.
  if (s_.idle > 0) {
    if (auto st = IdleMemory("norvane", server_pid_, server_port_); !st) fail("idle", st.error());
    if (auto st = IdleMemory("nginx", nginx_pid_, nginx_port_); !st) fail("idle", st.error());
  }

  std::printf("\n== wrk -t%d -c%d -d%llds --latency, loopback\n", s_.threads, s_.connections,
              static_cast<long long>(
                  std::chrono::duration_cast<std::chrono::seconds>(s_.duration).count()));
  std::printf("  %-9s %10s %9s %9s %9s %8s   %s\n", "", "req/s", "p50 ms", "p99 ms", "non-2xx",
              "sock err", "load average at start");
  struct Pair {
    std::string name;
    std::string path;
    bool authorised;
  };
  // /health is always measured without a token; the device read is added only when it answered
  // 200, and only it carries the token and the targets.
  std::vector<Pair> pairs{{"GET /health", "/health", false}};
  if (device_ready) {
    pairs.push_back({"GET " + device_path + " (" + std::to_string(controller_.by_addr.size()) +
                         " devices, authenticated)",
                     device_path, true});
  }
  // For each pair the server runs first and nginx right after; a failed run of either skips the
  // ratio for that pair.
  for (const auto& pair : pairs) {
    std::printf("%s\n", pair.name.c_str());
    auto ours = Load(ServerUrl(pair.path), pair.authorised);
    if (!ours) {
      fail("wrk norvane", ours.error());
      continue;
    }
    std::printf("%s\n", Row("norvane", *ours).c_str());
    auto theirs = Load(NginxUrl(pair.path), pair.authorised);
    if (!theirs) {
      fail("wrk nginx", theirs.error());
      continue;
    }
    std::printf("%s\n", Row("nginx", *theirs).c_str());
    // For example 30,000 against 60,000 requests per second prints 50% and meets the target; an
    // nginx figure of 0 gives a ratio of 0.
    const double ratio = theirs->rps > 0 ? ours->rps / theirs->rps : 0;
    std::printf("  ratio     %9.0f%% of nginx's requests per second; p99 %.2f ms vs %.2f ms\n",
                100 * ratio, ours->p99_ms, theirs->p99_ms);
    if (ours->non_2xx > 0 || ours->socket_errors > 0) {
      std::printf("  (norvane: %lld answers not 2xx, %lld socket errors)\n", ours->non_2xx,
                  ours->socket_errors);
    }
    if (pair.authorised) {
      std::printf("target: >= 50%% of nginx's requests per second: %s; p99 <= 10 ms: %s\n",
                  ratio >= 0.5 ? "met" : "MISSED", ours->p99_ms <= 10 ? "met" : "MISSED");
    }
  }
  // The script may hold the bearer token, so it is removed before the figures are printed.
  fs::remove(s_.workdir / "wrk.lua", ec);
  // VmHWM is the server's peak resident memory over its life, wrk runs included.
  std::printf("\nserver after the runs: VmRSS %.1f MiB, VmHWM %.1f MiB, threads %ld\n",
              ProcessStatus(server_pid_, "VmRSS").value_or(0) / 1024.0,
              ProcessStatus(server_pid_, "VmHWM").value_or(0) / 1024.0,
              ProcessStatus(server_pid_, "Threads").value_or(0));
  const auto cpu = ProcessCpu(server_pid_).value_or(CpuTimes{});
  std::printf("server CPU over the run: user %.1fs, sys %.1fs; its log %.1f MiB\n", cpu.user,
              cpu.sys,
              static_cast<double>(fs::file_size(s_.workdir / "norvane.log", ec)) / 1048576);
  std::printf("load average after the run: %s\n", LoadAverage().c_str());

  // nginx, server and simulator are stopped before the database is dropped with FORCE.
  StopNginx();
  StopServer();
  sim_.Stop();
  if (!s_.keep_database) {
    if (auto r = admin_->Query("DROP DATABASE IF EXISTS " + s_.database + " WITH (FORCE)"); !r) {
      fail("cleanup", r.error());
    }
  }
  // A device read that could not be measured fails the run even when everything else passed.
  if (!device_ready) failed_ = true;
  return failed_ ? 1 : 0;
}

}  // namespace
}  // namespace norvane::bench

// SIGPIPE is ignored first so a write to a closed socket returns an error instead of ending the
// process; parse errors and --help exit with 2.
int main(int argc, char** argv) {
  ::signal(SIGPIPE, SIG_IGN);
  auto settings = norvane::bench::ParseArgs(argc, argv);
  if (!settings) {
    std::fprintf(stderr, "%s\n", settings.error().Message().c_str());
    return 2;
  }
  // Room for the idle connections, wrk's and the server's (children inherit the limit).
  rlimit files{};
  // Only the soft limit moves, up to the hard limit; a failure is ignored and the run goes on with
  // the limit it has.
  if (::getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur < files.rlim_max) {
    files.rlim_cur = files.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &files);
  }
  // Line buffering prints each progress line at once, even when stdout is a file or pipe, so
  // output appears during the long wrk runs.
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  return norvane::bench::Bench(std::move(*settings)).Run();
}
