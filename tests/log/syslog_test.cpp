/*
 * Checks the syslog sink end to end with small listeners that play the server: a loopback UDP or
 * TCP socket on a kernel-chosen port, or a Unix datagram socket in the temporary directory. Each
 * test builds a logger with New, or a sink with SyslogSink::Dial, then logs and reads back what
 * arrived. Split cuts each message into its PRI value and the text after the tag, so the text can
 * be compared with FormatLine.
 */
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <thread>

#include "log/logger.hpp"
#include "log/syslog_sink.hpp"

namespace norvane::log {
namespace {

// A syslog server on 127.0.0.1 (UDP or TCP) or on a local datagram socket.
class Listener {
 public:
  explicit Listener(int type, bool local = false) {
    if (local) {
      path_ = std::filesystem::temp_directory_path() /
              ("norvane-syslog-" + std::to_string(::getpid()) + ".sock");
      // A socket file left by an earlier run with the same pid would make bind fail.
      std::filesystem::remove(path_);
      fd_ = ::socket(AF_UNIX, type, 0);
      sockaddr_un sa{};
      sa.sun_family = AF_UNIX;
      std::snprintf(sa.sun_path, sizeof sa.sun_path, "%s", path_.c_str());
      EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
    } else {
      fd_ = ::socket(AF_INET, type, 0);
      sockaddr_in sa{};
      sa.sin_family = AF_INET;
      sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      // No port is set, so the kernel picks a free one; getsockname then reads it back for
      // Address.
      EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
      socklen_t len = sizeof sa;
      ::getsockname(fd_, reinterpret_cast<sockaddr*>(&sa), &len);
      port_ = ntohs(sa.sin_port);
      if (type == SOCK_STREAM) ::listen(fd_, 4);
    }
    SetTimeout(fd_);
  }
  ~Listener() {
    if (conn_ >= 0) ::close(conn_);
    ::close(fd_);
    if (!path_.empty()) std::filesystem::remove(path_);
  }

  std::string Address() const { return "127.0.0.1:" + std::to_string(port_); }
  const std::filesystem::path& Path() const { return path_; }

  /// The next datagram; empty after the generous receive bound.
  std::string Datagram() {
    char buf[4096];
    // Reads one datagram; a longer one is cut at 4096 bytes, and a timeout or error gives the
    // empty string.
    ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
    return n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string();
  }

  /// The next newline-framed message of the accepted TCP stream, newline included.
  std::string StreamMessage() {
    // The first call accepts the sink's connection and keeps it for later calls.
    if (conn_ < 0) {
      conn_ = ::accept(fd_, nullptr, nullptr);
      if (conn_ < 0) return {};
      SetTimeout(conn_);
    }
    // Bytes past the first newline stay in buffer_, so two entries arriving in one recv come back
    // from two calls; a closed or silent stream returns empty.
    while (buffer_.find('\n') == std::string::npos) {
      char buf[4096];
      ssize_t n = ::recv(conn_, buf, sizeof buf, 0);
      if (n <= 0) return {};
      buffer_.append(buf, static_cast<size_t>(n));
    }
    auto nl = buffer_.find('\n');
    std::string message = buffer_.substr(0, nl + 1);
    buffer_.erase(0, nl + 1);
    return message;
  }

 private:
  static void SetTimeout(int fd) {
    // The 20-second receive bound makes a missing message fail the test instead of hanging it.
    timeval tv{20, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  }

  int fd_ = -1;
  int conn_ = -1;
  int port_ = 0;
  std::filesystem::path path_;
  std::string buffer_;
};

// "<PRI>Mmm dd hh:mm:ss host tag[pid]: line" -> PRI and line.
std::pair<std::string, std::string> Split(const std::string& message) {
  auto close = message.find('>');
  auto colon = message.find("]: ");
  if (close == std::string::npos || colon == std::string::npos) return {};
  // For "<6>Jan ..." the '>' is at index 2, so PRI is substr(1, 1) = "6"; colon + 3 skips "]: ".
  // If either marker is missing, both strings are empty.
  return {message.substr(1, close - 1), message.substr(colon + 3)};
}

struct Entry {
  Level level;
  std::string message;
  std::string priority;
};
// The PRI each level must carry; trace shares 7 with debug.
const Entry kEntries[] = {{Level::kFatal, "fatal", "2"}, {Level::kError, "error", "3"},
                          {Level::kWarn, "warn", "4"},   {Level::kInfo, "info", "6"},
                          {Level::kDebug, "debug", "7"}, {Level::kTrace, "trace", "7"}};

TEST(Syslog, UdpCarriesSeverityOfEachEntryAndTheConsoleLine) {
  Listener server(SOCK_DGRAM);
  auto logger = New({.Syslog = server.Address() + "/udp", .Level = "trace", .Stdout = false});
  ASSERT_TRUE(logger) << logger.error().Message();
  for (const auto& e : kEntries) {
    (*logger)->Log(e.level, e.message, {{"id", 1}});
    auto [priority, line] = Split(server.Datagram());
    EXPECT_EQ(priority, e.priority) << e.message;
    std::string console = FormatLine(e.level, e.message, {{"id", 1}});
    // The stream test compares a newline-framed message with FormatLine unchanged, so FormatLine's
    // last character is the newline, which a datagram does not carry.
    console.pop_back();
    EXPECT_EQ(line, console);
  }
}

TEST(Syslog, TcpFramesEachEntryWithANewline) {
  Listener server(SOCK_STREAM);
  // Level info drops the Debug entry, so the first frame read is the Error.
  auto logger = New({.Syslog = server.Address() + "/tcp", .Level = "info", .Stdout = false});
  ASSERT_TRUE(logger) << logger.error().Message();
  (*logger)->Debug("below the level");
  (*logger)->Error("first");
  (*logger)->Info("second\n");
  std::string first = server.StreamMessage();
  std::string second = server.StreamMessage();
  EXPECT_EQ(Split(first).first, "3");
  EXPECT_EQ(Split(second).first, "6");
  // The message's own trailing newline is not doubled: the frame equals the line for "second"
  // without it.
  EXPECT_EQ(Split(second).second, FormatLine(Level::kInfo, "second", {}));
  EXPECT_NE(first.find(std::string(" ") + program_invocation_short_name + "["), std::string::npos)
      << "the tag names the program: " << first;
}

TEST(Syslog, MessageCannotForgeAnotherEntry) {
  Listener server(SOCK_STREAM);
  auto logger = New({.Syslog = server.Address() + "/tcp", .Level = "debug", .Stdout = false});
  ASSERT_TRUE(logger) << logger.error().Message();
  const std::string forged = "scheme\n<2>Jan  1 00:00:00 host norvane[1]: \x1b[31mFATA\x1b[0m x";
  (*logger)->Debug(forged);
  (*logger)->Info("next");
  auto [priority, line] = Split(server.StreamMessage());
  EXPECT_EQ(priority, "7");
  EXPECT_EQ(line, FormatLine(Level::kDebug, forged, {}));
  // The only newline left is the frame's last character; the one inside the message is written as
  // a backslash and n, so the forged header stays text within one entry.
  EXPECT_EQ(line.find('\n'), line.size() - 1) << line;
  EXPECT_NE(line.find("scheme\\n<2>"), std::string::npos) << line;
  auto [next_priority, next] = Split(server.StreamMessage());
  EXPECT_EQ(next_priority, "6");
  EXPECT_EQ(next, FormatLine(Level::kInfo, "next", {}));
}

TEST(Syslog, LocalSocketLeavesOutTheHostName) {
  Listener server(SOCK_DGRAM, /*local=*/true);
  auto sink = SyslogSink::Dial(SyslogSink::Transport::kUnixDatagram, server.Path());
  ASSERT_TRUE(sink) << sink.error().Message();
  (*sink)->Write(Level::kWarn, "line\n");
  std::string message = server.Datagram();
  ASSERT_EQ(Split(message).first, "4");
  EXPECT_EQ(Split(message).second, "line");
  // "<4>Mmm dd hh:mm:ss tag[pid]: line": the time stamp is followed directly by the tag.
  const std::string tag = program_invocation_short_name;
  // "<4>" is 3 characters and the time stamp 15, so the space before the tag is at index 18.
  EXPECT_EQ(message.substr(18, tag.size() + 2), " " + tag + "[") << message;
}

TEST(Syslog, UnreachableTcpServerFailsTheLogger) {
  int port;
  {
    // The listener closes its socket at the end of this scope, leaving a port that nothing listens
    // on.
    Listener closed(SOCK_STREAM);
    port = std::stoi(closed.Address().substr(10));
  }
  auto logger = New({.Syslog = "127.0.0.1:" + std::to_string(port) + "/tcp"});
  ASSERT_FALSE(logger);
  EXPECT_NE(logger.error().Message().find("Connection refused"), std::string::npos)
      << logger.error().Message();
}

}  // namespace
}  // namespace norvane::log
