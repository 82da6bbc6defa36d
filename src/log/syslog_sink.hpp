#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "log/logger.hpp"

namespace norvane::log {

/// Forwards entries to a syslog server, one message per entry with the severity of the entry's
/// level and facility 0. Messages are "<PRI>Mmm dd hh:mm:ss host tag[pid]: line"; the host is
/// left out on the local socket (as the local daemon expects), and TCP frames each message with
/// a newline. A failed send reconnects once and retries, then drops the entry: logging must not
/// stop the service.
class SyslogSink : public Sink {
 public:
  enum class Transport { kUnixDatagram, kUnixStream, kUdp, kTcp };

  /// Connects; the error tells why the server can't be reached.
  static Result<std::shared_ptr<SyslogSink>> Dial(Transport transport, std::string address);
  /// "local" (the local daemon's socket), "host:port/udp" or "host:port/tcp".
  static Result<std::shared_ptr<SyslogSink>> DialTarget(std::string_view target);

  ~SyslogSink() override;
  void Write(Level level, const std::string& line) override;

  /// The syslog severity an entry of `level` is sent with.
  static int Severity(Level level);

 private:
  SyslogSink(Transport transport, std::string address);
  Status ConnectLocked();
  bool SendLocked(const std::string& message);

  const Transport transport_;
  const std::string address_;
  std::mutex mutex_;
  int fd_ = -1;
};

}  // namespace norvane::log
