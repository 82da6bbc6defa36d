/*
 * Sends log lines to a syslog daemon over a local Unix socket, UDP or TCP. DialTarget parses the
 * configured target into a transport and address, and Dial builds a sink and connects it through
 * ConnectLocked, which picks ConnectUnix or ConnectInet and then makes the socket blocking with a
 * send timeout. Write builds one syslog message per line outside the lock, then under mutex_ sends
 * it, and on failure reconnects once and sends again. fd_ is the only shared state that changes,
 * and it is touched only with mutex_ held.
 */
#include "log/syslog_sink.hpp"

#include <errno.h>
#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <ctime>

namespace norvane::log {
namespace {

// Bounds how long FinishConnect waits for the handshake; a poll interrupted by a signal starts the
// full wait over.
constexpr int kConnectTimeoutMs = 5000;
// A stalled syslog server must not hold up the component that logs.
constexpr timeval kSendTimeout{2, 0};
constexpr const char* kLocalSocket = "/dev/log";

Error SystemError(std::string_view what, int err) {
  return Error(std::string(what) + ": " + std::strerror(err));
}

// Stream transports need newline framing and may need several sends for one message.
bool IsStream(SyslogSink::Transport t) {
  return t == SyslogSink::Transport::kTcp || t == SyslogSink::Transport::kUnixStream;
}

// Local transports dial a Unix socket path and send the message without a host name.
bool IsLocal(SyslogSink::Transport t) {
  return t == SyslogSink::Transport::kUnixDatagram || t == SyslogSink::Transport::kUnixStream;
}

// Waits for a non-blocking connect to finish within the connect timeout.
Status FinishConnect(int fd, std::string_view address) {
  // A non-blocking connect reports completion as writability; whether it succeeded is read from
  // SO_ERROR afterwards.
  pollfd p{fd, POLLOUT, 0};
  int n;
  do {
    n = ::poll(&p, 1, kConnectTimeoutMs);
  } while (n < 0 && errno == EINTR);
  // poll returning 0 means the whole timeout passed with no answer.
  if (n == 0) return Fail("dial " + std::string(address) + ": connection timed out");
  if (n < 0) return Fail(SystemError("dial " + std::string(address), errno));
  int err = 0;
  socklen_t len = sizeof err;
  ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len);
  if (err != 0) return Fail(SystemError("dial " + std::string(address), err));
  return Ok();
}

Result<int> ConnectInet(const std::string& address, bool tcp) {
  // The last colon splits host from port, so a bracketed IPv6 literal works: "[::1]:514" gives
  // host "::1" and port "514"; "host:" with no port is refused.
  auto colon = address.rfind(':');
  if (colon == std::string::npos || colon + 1 == address.size()) {
    return Fail("dial " + address + ": missing port in address");
  }
  std::string host = address.substr(0, colon);
  std::string port = address.substr(colon + 1);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = tcp ? SOCK_STREAM : SOCK_DGRAM;
  addrinfo* list = nullptr;
  // An empty host such as ":514" passes null to getaddrinfo, which without AI_PASSIVE resolves to
  // the loopback address.
  int rc = ::getaddrinfo(host.empty() ? nullptr : host.c_str(), port.c_str(), &hints, &list);
  if (rc != 0) return Fail("dial " + address + ": " + ::gai_strerror(rc));
  Error last("dial " + address + ": no address");
  // Each resolved address is tried in order; the first that connects wins, and only the last
  // failure is reported.
  for (addrinfo* ai = list; ai != nullptr; ai = ai->ai_next) {
    int fd =
        ::socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, ai->ai_protocol);
    if (fd < 0) {
      last = SystemError("dial " + address, errno);
      continue;
    }
    Status connected = Ok();
    if (::connect(fd, ai->ai_addr, ai->ai_addrlen) != 0) {
      connected = errno == EINPROGRESS ? FinishConnect(fd, address)
                                       : Status(Fail(SystemError("dial " + address, errno)));
    }
    if (connected) {
      ::freeaddrinfo(list);
      return fd;
    }
    last = connected.error();
    ::close(fd);
  }
  ::freeaddrinfo(list);
  return Fail(last);
}

Result<int> ConnectUnix(const std::string& path, bool stream) {
  sockaddr_un sa{};
  sa.sun_family = AF_UNIX;
  // sun_path must keep room for the terminating zero that the zeroed sockaddr_un supplies.
  if (path.size() >= sizeof sa.sun_path) return Fail("dial " + path + ": path too long");
  std::memcpy(sa.sun_path, path.data(), path.size());
  int fd = ::socket(AF_UNIX, (stream ? SOCK_STREAM : SOCK_DGRAM) | SOCK_CLOEXEC, 0);
  if (fd < 0) return Fail(SystemError("dial " + path, errno));
  if (::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
    int err = errno;
    ::close(fd);
    return Fail(SystemError("dial " + path, err));
  }
  return fd;
}

std::string Hostname() {
  char buf[256] = {};
  // One byte is held back so the zeroed buffer stays terminated even when the name is truncated.
  if (::gethostname(buf, sizeof buf - 1) != 0) return "localhost";
  return buf;
}

}  // namespace

SyslogSink::SyslogSink(Transport transport, std::string address)
    : transport_(transport), address_(std::move(address)) {}

SyslogSink::~SyslogSink() {
  if (fd_ >= 0) ::close(fd_);
}

Result<std::shared_ptr<SyslogSink>> SyslogSink::Dial(Transport transport, std::string address) {
  // The constructor is private, so callers only ever get a sink whose first connect succeeded.
  std::shared_ptr<SyslogSink> sink(new SyslogSink(transport, std::move(address)));
  // ConnectLocked expects mutex_ to be held, even here where no other thread can see the sink yet.
  std::lock_guard lock(sink->mutex_);
  if (auto st = sink->ConnectLocked(); !st) return Fail(st.error());
  return sink;
}

Result<std::shared_ptr<SyslogSink>> SyslogSink::DialTarget(std::string_view target) {
  // The datagram socket is tried first, then a stream socket on the same path; if both fail, the
  // datagram attempt's error is the one reported.
  if (target == "local") {
    auto sink = Dial(Transport::kUnixDatagram, kLocalSocket);
    if (sink) return sink;
    if (auto stream = Dial(Transport::kUnixStream, kLocalSocket)) return stream;
    return Wrap("unix syslog delivery error", sink.error());
  }
  auto slash = target.find('/');
  // Exactly one slash is required: "host:514/udp" splits into address "host:514" and protocol
  // "udp", while "a/b/c" or a target with no slash is refused.
  if (slash == std::string_view::npos || target.find('/', slash + 1) != std::string_view::npos) {
    return Fail(kErrSyslogTarget);
  }
  std::string_view address = target.substr(0, slash);
  std::string_view protocol = target.substr(slash + 1);
  // Nothing here takes credentials; whatever stands before an "@" is kept out of the error.
  if (address.find('@') != std::string_view::npos) {
    return Fail("syslog address: user information is not accepted, only host:port");
  }
  if (protocol == "udp") return Dial(Transport::kUdp, std::string(address));
  if (protocol == "tcp") return Dial(Transport::kTcp, std::string(address));
  return Fail(kErrSyslogTarget);
}

Status SyslogSink::ConnectLocked() {
  // The old socket is closed first, so a reconnect never holds two descriptors, and a failed
  // reconnect leaves fd_ at -1, so the next Write fails its send at once and tries to connect
  // again.
  if (fd_ >= 0) {
    ::close(fd_);
    fd_ = -1;
  }
  Result<int> fd = IsLocal(transport_) ? ConnectUnix(address_, IsStream(transport_))
                                       : ConnectInet(address_, transport_ == Transport::kTcp);
  if (!fd) return Fail(fd.error());
  // The socket was non-blocking only to bound the connect; from here on sends block for at most
  // kSendTimeout, so a partial TCP write is waited out instead of failing with EAGAIN.
  int flags = ::fcntl(*fd, F_GETFL);
  ::fcntl(*fd, F_SETFL, flags & ~O_NONBLOCK);
  ::setsockopt(*fd, SOL_SOCKET, SO_SNDTIMEO, &kSendTimeout, sizeof kSendTimeout);
  fd_ = *fd;
  return Ok();
}

bool SyslogSink::SendLocked(const std::string& message) {
  if (fd_ < 0) return false;
  size_t sent = 0;
  while (sent < message.size()) {
    // MSG_NOSIGNAL turns a send to a closed peer into an error return instead of SIGPIPE, so a
    // vanished server leads to the reconnect path.
    ssize_t n = ::send(fd_, message.data() + sent, message.size() - sent, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    // A timeout, zero bytes or any other error counts as failure and lets Write reconnect.
    if (n <= 0) return false;
    // A datagram goes out whole or not at all.
    if (!IsStream(transport_)) return static_cast<size_t>(n) == message.size();
    sent += static_cast<size_t>(n);
  }
  return true;
}

// With facility 0 the PRI equals the severity, so kWarn gives "<4>"; a value outside the enum
// falls back to 6.
int SyslogSink::Severity(Level level) {
  switch (level) {
    case Level::kPanic:
    case Level::kFatal:
      return 2;
    case Level::kError:
      return 3;
    case Level::kWarn:
      return 4;
    case Level::kInfo:
      return 6;
    case Level::kDebug:
    case Level::kTrace:
      return 7;
  }
  return 6;
}

void SyslogSink::Write(Level level, const std::string& line) {
  // The host name is looked up once, on the first Write of any sink.
  static const std::string host = Hostname();
  std::string_view body = line;
  while (!body.empty() && body.back() == '\n') body.remove_suffix(1);

  std::time_t now = std::time(nullptr);
  std::tm tm{};
  ::localtime_r(&now, &tm);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%b %e %H:%M:%S", &tm);

  // Appended piece by piece: g++ 12 misreads "literal" + std::string as an overlapping copy.
  std::string message = "<";
  message += std::to_string(Severity(level));
  message += '>';
  message += stamp;
  message += ' ';
  if (!IsLocal(transport_)) message += host + " ";
  message += program_invocation_short_name;
  message += '[';
  message += std::to_string(::getpid());
  message += "]: ";
  message += body;
  if (IsStream(transport_)) message += '\n';

  // The message is built before the lock, so concurrent writers wait on each other only for the
  // send.
  std::lock_guard lock(mutex_);
  if (SendLocked(message)) return;
  // Each entry gets one reconnect and resend; if that fails too, the entry is dropped and Write
  // still returns normally.
  if (ConnectLocked()) SendLocked(message);
}

}  // namespace norvane::log
