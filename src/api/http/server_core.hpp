#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <vector>

#include "api/http/request.hpp"
#include "api/http/router.hpp"
#include "api/http/worker_pool.hpp"
#include "api/ws/event_streams.hpp"
#include "log/logger.hpp"

namespace boost::asio::ssl {
class context;
}

namespace norvane::api::http {

class Connection;

/// The bounds every connection keeps to, resolved from the options.
struct Limits {
  /// Largest body of a request behind the session check.
  uint64_t Body = 0;
  /// Largest body of a request that no session vouches for (log-in, public routes).
  uint64_t PublicBody = 0;
  /// Largest body of a route that spools its body to a file.
  uint64_t Upload = uint64_t{4} << 30;
  uint32_t Header = 0;
  std::chrono::steady_clock::duration ReadHeader{};
  std::chrono::steady_clock::duration Read{};
  std::chrono::steady_clock::duration Write{};
  std::chrono::steady_clock::duration Idle{};
};

/// What the connections of one server share. Owned by the server, which outlives them.
class ServerCore {
 public:
  ServerCore(http::Services services, std::vector<Route> routes, Limits limits,
             log::LoggerPtr http_logger, size_t workers);

  const http::Services& Services() const { return services_; }
  const http::Router& Router() const { return router_; }
  const http::Limits& Limits() const { return limits_; }
  const log::LoggerPtr& HTTPLogger() const { return http_logger_; }
  WorkerPool& Workers() { return workers_; }
  ws::EventStreams& Streams() { return streams_; }
  /// The TLS settings every connection uses; null for plain HTTP. Set before the first accept.
  boost::asio::ssl::context* TLS() const { return tls_.get(); }
  void SetTLS(std::shared_ptr<boost::asio::ssl::context> tls) { tls_ = std::move(tls); }

  void Add(const std::shared_ptr<Connection>& connection);
  void Remove(const Connection* connection);
  /// Every open connection.
  std::vector<std::shared_ptr<Connection>> Connections() const;
  /// Waits until no connection is open or `deadline` has passed; true when none is open.
  bool WaitForNoConnections(std::chrono::steady_clock::time_point deadline);
  size_t ConnectionCount() const;
  size_t StreamCount() const { return streams_.Count(); }
  /// From now on every connection, also one accepted a moment ago, ends after its answer.
  void BeginClosing() { closing_.store(true); }
  bool Closing() const { return closing_.load(); }

 private:
  http::Services services_;
  http::Router router_;
  http::Limits limits_;
  log::LoggerPtr http_logger_;
  mutable std::mutex mutex_;
  std::condition_variable empty_;
  std::unordered_map<const Connection*, std::weak_ptr<Connection>> connections_;
  std::atomic<bool> closing_{false};
  std::shared_ptr<boost::asio::ssl::context> tls_;
  ws::EventStreams streams_;
  // Last, so it is destroyed first: its threads end before anything they use goes away.
  WorkerPool workers_;
};

}  // namespace norvane::api::http
