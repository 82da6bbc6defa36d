/*
 * Runs the HTTP API. Init resolves limits and thread counts and builds the services and the route
 * table. Listen loads TLS if none is set and binds the first endpoint that works. Serve starts an
 * accept loop on the acceptor's strand and runs the I/O context on io_threads_ threads until Close
 * ends it. Close stops accepting, shuts connections and streams, waits up to the shutdown
 * deadline, then stops the context and waits for Serve to return. Under mutex_, Close and
 * Listen/Serve share closed_, listening_, serving_ and endpoint_.
 */
#include "api/http/server.hpp"

#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/beast/core/error.hpp>
#include <exception>

#include "api/http/connection.hpp"
#include "api/http/routes.hpp"
#include "api/http/tls_context.hpp"

namespace norvane::api::http {
namespace asio = boost::asio;
using tcp = asio::ip::tcp;

namespace {

// Bodies of requests no session vouches for (log-in, public routes) stay this small.
constexpr uint64_t kPublicBodyLimit = 64 << 10;
// The worker count used when the options give none that is positive.
constexpr size_t kDefaultWorkers = 16;

template <class T, class U>
T Positive(T value, U fallback) {
  return value > T{} ? value : T(fallback);
}

Limits ResolveLimits(const options::HTTPAPIOptions& o) {
  // Default-constructed options supply the fallback values.
  const options::HTTPAPIOptions d;
  Limits l;
  l.Body = static_cast<uint64_t>(Positive(o.BodyLimit, d.BodyLimit));
  // Public bodies are capped at 64 KiB but never above the general limit. With Body at 16 KiB,
  // PublicBody is 16 KiB.
  l.PublicBody = std::min<uint64_t>(kPublicBodyLimit, l.Body);
  // The header limit is clamped so that it fits in a uint32_t.
  l.Header = static_cast<uint32_t>(std::min<int64_t>(Positive(o.HeaderLimit, d.HeaderLimit),
                                                     std::numeric_limits<uint32_t>::max()));
  l.ReadHeader = Positive(o.ReadHeaderTimeout, d.ReadHeaderTimeout);
  l.Read = Positive(o.ReadTimeout, d.ReadTimeout);
  l.Write = Positive(o.WriteTimeout, d.WriteTimeout);
  l.Idle = Positive(o.IdleTimeout, d.IdleTimeout);
  return l;
}

std::string EndpointText(const tcp::endpoint& endpoint) {
  std::string address = endpoint.address().to_string();
  // IPv6 addresses are bracketed, as in "[::1]:8080".
  if (endpoint.address().is_v6()) address = "[" + address + "]";
  return address + ":" + std::to_string(endpoint.port());
}

// "host:port" as listening addresses to try in turn. An empty host means every interface (both
// protocol families where the system has them), an empty port any free port, and an empty
// address port 80.
Result<std::vector<tcp::endpoint>> ListenEndpoints(std::string_view addr) {
  if (addr.empty()) addr = ":80";
  // rfind leaves the colons of an IPv6 host in place. "[::1]:443" gives host "::1" after the
  // brackets are stripped, and port "443".
  auto colon = addr.rfind(':');
  if (colon == std::string_view::npos) {
    return norvane::Fail("listen " + std::string(addr) + ": missing port in address");
  }
  std::string host(addr.substr(0, colon));
  std::string port(addr.substr(colon + 1));
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }
  // Port "0" lets the system choose a port. Listen then records the real one, and Endpoint reports
  // it.
  if (port.empty()) port = "0";
  // The IPv6 wildcard is tried first. It is bound later with v6_only off, so it can also take IPv4
  // clients where the system allows that.
  std::vector<std::string> hosts =
      host.empty() ? std::vector<std::string>{"::", "0.0.0.0"} : std::vector<std::string>{host};
  asio::io_context resolving;
  tcp::resolver resolver(resolving);
  std::vector<tcp::endpoint> out;
  std::string last_error;
  for (const auto& h : hosts) {
    boost::system::error_code ec;
    auto results = resolver.resolve(h, port, tcp::resolver::passive, ec);
    // A host that fails to resolve is skipped. Only when nothing resolves is the last error
    // returned.
    if (ec) {
      last_error = ec.message();
      continue;
    }
    for (const auto& entry : results) out.push_back(entry.endpoint());
  }
  if (out.empty()) return norvane::Fail("listen " + std::string(addr) + ": " + last_error);
  return out;
}

bool ResourcesExhausted(const boost::system::error_code& ec) {
  // ENFILE is compared by raw value because it is checked alongside the named asio errors.
  return ec == asio::error::no_descriptors || ec == asio::error::no_buffer_space ||
         ec == asio::error::no_memory || ec.value() == ENFILE;
}

}  // namespace

std::shared_ptr<Server> Server::Init(
    std::string info, options::HTTPAPIOptions options, std::shared_ptr<api::Processor> processor,
    log::LoggerPtr api_logger, std::shared_ptr<storage::Filesystem> images,
    http::Dependencies dependencies, std::shared_ptr<storage::Filesystem> frontend,
    std::shared_ptr<storage::SessionStorage> sessions, log::LoggerPtr http_logger) {
  const Limits limits = ResolveLimits(options);
  // hardware_concurrency may report 0, so at least one I/O thread is used.
  const size_t io_threads = static_cast<size_t>(
      options.IOThreads > 0 ? options.IOThreads
                            : std::max<unsigned>(1, std::thread::hardware_concurrency()));
  const size_t workers = static_cast<size_t>(Positive(options.Workers, kDefaultWorkers));
  http::Services services{std::move(processor),    std::move(info),    std::move(options),
                          std::move(api_logger),   std::move(images),  std::move(frontend),
                          std::move(dependencies), std::move(sessions)};
  // Null loggers are replaced by discarding ones, so later code logs without null checks.
  if (!services.APILogger) services.APILogger = log::Discard();
  services.Throttle = std::make_shared<LoginThrottle>(services.Options.LoginThrottle);
  if (!http_logger) http_logger = log::Discard();
  std::vector<Route> routes = RouteTable(services.Options.DebugMode, services.Options.Metrics);
  return std::shared_ptr<Server>(new Server(std::move(services), std::move(routes), limits,
                                            io_threads, workers, std::move(http_logger)));
}

Server::Server(http::Services services, std::vector<Route> routes, http::Limits limits,
               size_t io_threads, size_t workers, log::LoggerPtr http_logger)
    : core_(std::move(services), std::move(routes), limits, std::move(http_logger), workers),
      io_threads_(io_threads),
      acceptor_(asio::make_strand(ioc_)),
      accept_retry_(acceptor_.get_executor()) {}

Server::~Server() {
  // Close runs before the joins, so worker and stream tasks finish before members are destroyed.
  Close();
  core_.Workers().Join();
  core_.Streams().Join();
}

Status Server::Listen() {
  std::lock_guard lock(mutex_);
  // A closed server never listens again. A second Listen call does nothing.
  if (closed_) return Fail(kErrServerClosed);
  if (listening_) return Ok();
  // A TLS context that is already set is kept; one is loaded only when none is set.
  if (!core_.TLS()) {
    auto tls = LoadTLSContext(core_.Services().Options);
    if (!tls) return Fail(tls.error());
    core_.SetTLS(std::move(*tls));
  }
  const std::string& addr = core_.Services().Options.Addr;
  auto endpoints = ListenEndpoints(addr);
  if (!endpoints) return Fail(endpoints.error());
  boost::system::error_code ec;
  // Each endpoint is tried in turn: any socket left from the previous try is closed, then the
  // socket is opened, bound and set to listen. The first success wins. If all fail, the error of
  // the last step that failed is reported.
  for (const auto& endpoint : *endpoints) {
    ec.clear();
    boost::system::error_code ignored;
    acceptor_.close(ignored);
    acceptor_.open(endpoint.protocol(), ec);
    if (ec) continue;
    acceptor_.set_option(tcp::acceptor::reuse_address(true), ignored);
    if (endpoint.protocol() == tcp::v6()) {
      acceptor_.set_option(asio::ip::v6_only(false), ignored);
    }
    acceptor_.bind(endpoint, ec);
    if (ec) continue;
    acceptor_.listen(asio::socket_base::max_listen_connections, ec);
    if (ec) continue;
    // This reads the real port when port 0 was asked for.
    endpoint_ = acceptor_.local_endpoint(ignored);
    listening_ = true;
    return Ok();
  }
  acceptor_.close(ec);
  return norvane::Fail("listen tcp " + addr + ": " + ec.message());
}

std::optional<tcp::endpoint> Server::Endpoint() const {
  std::lock_guard lock(mutex_);
  return endpoint_;
}

Status Server::Serve() {
  // Serve listens on its own, so calling Listen first is optional.
  if (auto st = Listen(); !st) return st;
  {
    std::lock_guard lock(mutex_);
    // A Close that ran between Listen and this point stops Serve here.
    if (closed_) return Fail(kErrServerClosed);
    serving_ = true;
    // The work guard keeps run() from returning while no handlers are queued. Close releases it.
    work_.emplace(ioc_.get_executor());
  }
  core_.Services().APILogger->Info(
      "HTTP API Server running at " + core_.Services().Options.Addr,
      {{"addr", EndpointText(*Endpoint())}, {"tls", core_.TLS() ? "on" : "off"}});
  // The first accept is posted to the acceptor's strand, like every later one.
  asio::post(acceptor_.get_executor(), [this] { Accept(); });

  // An exception from a handler is logged and run() resumes. The loop ends only when run() returns
  // normally, after Close stops the context.
  auto run = [this] {
    while (true) {
      try {
        ioc_.run();
        return;
      } catch (const std::exception& e) {
        core_.Services().APILogger->Error("HTTP server task failed", {{"error", e.what()}});
      }
    }
  };
  std::vector<std::thread> threads;
  // The calling thread is one of the io_threads_ threads, so only io_threads_ - 1 more are
  // started. Serve blocks until all of them return.
  for (size_t i = 1; i < io_threads_; ++i) threads.emplace_back(run);
  run();
  for (auto& t : threads) t.join();

  std::lock_guard lock(mutex_);
  serving_ = false;
  served_.notify_all();
  // Serve returns only after Close, so it always reports kErrServerClosed.
  return Fail(kErrServerClosed);
}

void Server::Accept() {
  acceptor_.async_accept(asio::make_strand(ioc_), [this](boost::system::error_code ec,
                                                         tcp::socket socket) {
    // Once Close has closed the acceptor, the pending accept ends and the loop stops here.
    if (!acceptor_.is_open()) return;
    if (ec == asio::error::operation_aborted) return;
    if (ec) {
      core_.Services().APILogger->Warn("Unable to accept connection", {{"error", ec.message()}});
      // Out-of-resource errors retry after 100 ms, while other errors retry at once. Close cancels
      // the timer, which makes wait_ec non-zero and ends the loop.
      if (ResourcesExhausted(ec)) {
        // Give open connections the chance to end before trying again.
        accept_retry_.expires_after(std::chrono::milliseconds(100));
        accept_retry_.async_wait([this](boost::system::error_code wait_ec) {
          if (!wait_ec) Accept();
        });
        return;
      }
      return Accept();
    }
    // Each connection gets its own strand and is kept alive by its shared pointer; the next accept
    // follows at once.
    std::make_shared<Connection>(std::move(socket), core_)->Start();
    Accept();
  });
}

void Server::Close() {
  bool serving = false;
  {
    std::lock_guard lock(mutex_);
    // closed_ is set under the lock, so only the first Close does the shutdown.
    if (closed_) return;
    closed_ = true;
    serving = serving_;
  }
  core_.Services().APILogger->Warn("Stopping HTTP API Server");
  // One deadline is shared by stream closing and the wait for connections.
  const auto deadline = std::chrono::steady_clock::now() + core_.Services().Options.ShutdownTimeout;
  core_.BeginClosing();
  // While serving, the acceptor is closed on its strand so it does not race the accept handler.
  // Without I/O threads it is closed directly.
  if (serving) {
    asio::post(acceptor_.get_executor(), [this] {
      boost::system::error_code ignored;
      acceptor_.close(ignored);
      accept_retry_.cancel();
    });
  } else {
    boost::system::error_code ignored;
    acceptor_.close(ignored);
  }
  for (const auto& connection : core_.Connections()) connection->Shutdown();
  // Streams would never be served again once the I/O threads stop: they end here, and their
  // consumers leave the producers.
  core_.Streams().CloseAll(serving ? deadline : std::chrono::steady_clock::now());
  // Connections finish only while the I/O threads run, so the wait happens only when serving.
  if (serving) core_.WaitForNoConnections(deadline);

  std::unique_lock lock(mutex_);
  // Releasing the guard and stopping the context make Serve's run() calls return. The wait then
  // lasts until Serve clears serving_; when not serving, serving_ is already false and the wait
  // returns at once.
  work_.reset();
  ioc_.stop();
  served_.wait(lock, [&] { return !serving_; });
}

}  // namespace norvane::api::http
