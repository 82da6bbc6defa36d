#pragma once

#include <boost/json/value.hpp>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

namespace boost::asio::ssl {
class context;
}

namespace norvane::testing {

/// A WebSocket client of a server on 127.0.0.1, for tests. It asks for the upgrade of `target`
/// and, once upgraded, reads every message on a thread of its own into a queue, unless made
/// silent: a silent client never reads until Resume(), as a screen that stopped reading.
class WsClient {
 public:
  struct Options {
    bool Silent = false;
    /// SO_RCVBUF before connecting; 0 keeps the system's.
    int ReceiveBuffer = 0;
    /// Speaks TLS with these settings (they must outlive the client); plain TCP when null.
    boost::asio::ssl::context* Tls = nullptr;
  };

  WsClient(uint16_t port, std::string target);
  WsClient(uint16_t port, std::string target, Options options);
  ~WsClient();
  WsClient(const WsClient&) = delete;
  WsClient& operator=(const WsClient&) = delete;

  /// 101 once upgraded; otherwise the status the server answered, 0 when none.
  int Status() const { return status_; }
  /// The body of a refused upgrade.
  const std::string& RefusalBody() const { return refusal_body_; }

  /// The next message as JSON, within `bound`; nullopt when none came or the stream ended.
  std::optional<boost::json::value> Next(
      std::chrono::milliseconds bound = std::chrono::seconds(20));
  /// The next message for which `match` holds, skipping (and dropping) others.
  std::optional<boost::json::value> NextWhere(
      const std::function<bool(const boost::json::value&)>& match,
      std::chrono::milliseconds bound = std::chrono::seconds(20));
  /// Every message received so far, taken from the queue.
  std::deque<boost::json::value> TakeAll();
  /// Messages received so far, taken or not.
  size_t Received() const;
  /// True once the server ended the stream, waiting at most `bound`.
  bool WaitEnded(std::chrono::milliseconds bound = std::chrono::seconds(20));
  bool Ended() const;

  /// Starts reading (a silent client).
  void Resume();
  /// Ends the connection: with a close message when `polite`, else by closing the socket.
  void Close(bool polite = true);

 private:
  struct Impl;
  void ReadLoop();
  template <class Stream>
  void ReadLoop(Stream& ws);

  std::unique_ptr<Impl> impl_;
  int status_ = 0;
  std::string refusal_body_;
  mutable std::mutex mutex_;
  std::condition_variable arrived_;
  std::deque<boost::json::value> messages_;
  size_t received_ = 0;
  bool ended_ = false;
  std::thread reader_;
};

}  // namespace norvane::testing
