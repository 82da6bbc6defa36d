#pragma once

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "api/http/dependency.hpp"
#include "api/http/server_core.hpp"
#include "api/processor.hpp"
#include "config/options.hpp"
#include "log/logger.hpp"
#include "storage/storage.hpp"

namespace norvane::api::http {

/// What Serve returns once Close has stopped the server; recognised with Error::Is.
inline const Error kErrServerClosed{"http: Server closed"};

/// The HTTP server of the API: one io_context served by a small fixed pool of I/O threads, and a
/// worker pool for the blocking work of requests.
class Server {
 public:
  /// Builds the router and the server; nothing listens before Listen or Serve.
  static std::shared_ptr<Server> Init(
      std::string info, options::HTTPAPIOptions options, std::shared_ptr<api::Processor> processor,
      log::LoggerPtr api_logger, std::shared_ptr<storage::Filesystem> images,
      http::Dependencies dependencies, std::shared_ptr<storage::Filesystem> frontend,
      std::shared_ptr<storage::SessionStorage> sessions, log::LoggerPtr http_logger);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  /// Binds the listening socket (once); the address in use or a bad address is an error.
  Status Listen();
  /// The bound address, once listening.
  std::optional<boost::asio::ip::tcp::endpoint> Endpoint() const;
  /// Listens if needed and serves until Close; then returns kErrServerClosed.
  Status Serve();
  /// Stops accepting, lets open requests finish within the shutdown timeout, then stops.
  /// Idle connections are closed at once.
  void Close();

  const http::Router& Router() const { return core_.Router(); }
  /// Connections open right now.
  size_t ConnectionCount() const { return core_.ConnectionCount(); }
  /// Live event streams open right now.
  size_t StreamCount() const { return core_.StreamCount(); }

 private:
  Server(http::Services services, std::vector<Route> routes, http::Limits limits, size_t io_threads,
         size_t workers, log::LoggerPtr http_logger);
  void Accept();

  ServerCore core_;
  const size_t io_threads_;
  boost::asio::io_context ioc_;
  std::optional<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> work_;
  boost::asio::ip::tcp::acceptor acceptor_;
  boost::asio::steady_timer accept_retry_;

  mutable std::mutex mutex_;
  std::condition_variable served_;
  bool listening_ = false;
  bool serving_ = false;
  bool closed_ = false;
  std::optional<boost::asio::ip::tcp::endpoint> endpoint_;
};

}  // namespace norvane::api::http
