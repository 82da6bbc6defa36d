/*
 * Keeps what the connections of one server share, and a registry of open connections guarded by
 * one mutex. Connections enter with Add and leave with Remove. A shutdown can list them with
 * Connections and block in WaitForNoConnections until the last Remove empties the registry.
 */
#include "api/http/server_core.hpp"

namespace norvane::api::http {

// streams_ is built from the member services_, not the moved-from parameter; that works because
// services_ is declared before streams_ and so is initialised first.
ServerCore::ServerCore(http::Services services, std::vector<Route> routes, http::Limits limits,
                       log::LoggerPtr http_logger, size_t workers)
    : services_(std::move(services)),
      router_(std::move(routes)),
      limits_(limits),
      http_logger_(std::move(http_logger)),
      streams_(services_.Processor, services_.APILogger),
      // A queue this deep means the workers are far behind; refusing more is kinder than
      // letting every client wait.
      workers_(workers, 64 * workers) {}

void ServerCore::Add(const std::shared_ptr<Connection>& connection) {
  std::lock_guard lock(mutex_);
  // Keyed by the raw pointer that Remove receives; the weak_ptr lets Connections list a connection
  // without keeping it alive.
  connections_.emplace(connection.get(), connection);
}

void ServerCore::Remove(const Connection* connection) {
  std::lock_guard lock(mutex_);
  connections_.erase(connection);
  if (connections_.empty()) empty_.notify_all();
}

std::vector<std::shared_ptr<Connection>> ServerCore::Connections() const {
  std::vector<std::shared_ptr<Connection>> out;
  std::lock_guard lock(mutex_);
  for (const auto& [key, weak] : connections_) {
    if (auto connection = weak.lock()) out.push_back(std::move(connection));
  }
  return out;
}

bool ServerCore::WaitForNoConnections(std::chrono::steady_clock::time_point deadline) {
  std::unique_lock lock(mutex_);
  return empty_.wait_until(lock, deadline, [&] { return connections_.empty(); });
}

size_t ServerCore::ConnectionCount() const {
  std::lock_guard lock(mutex_);
  return connections_.size();
}

}  // namespace norvane::api::http
