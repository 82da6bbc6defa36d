#include "devices/icmp/pinger.hpp"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/icmp6.h>
#include <netinet/in.h>
#include <netinet/ip_icmp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <vector>

#include "devices/icmp/echo_reply_filter.hpp"
#include "log/logger.hpp"

namespace norvane::devices::icmp {

namespace {

constexpr size_t kPayloadSize = 56;
constexpr size_t kCookieSize = 8;
// ICMP_FILTER of <linux/icmp.h>, which clashes with <netinet/ip_icmp.h>.
constexpr int kIcmpFilter = 1;

/// Identifiers are handed out in turn from a random start, so runs of this process never share
/// one while fewer than 65536 are in flight.
uint16_t NextIdentifier() {
  static std::atomic<uint16_t> next{[] {
    std::random_device rd;
    return static_cast<uint16_t>(rd());
  }()};
  return next.fetch_add(1, std::memory_order_relaxed);
}

uint16_t Checksum(const uint8_t* data, size_t len) {
  uint32_t sum = 0;
  for (size_t i = 0; i + 1 < len; i += 2) sum += static_cast<uint32_t>(data[i] << 8 | data[i + 1]);
  if (len % 2 == 1) sum += static_cast<uint32_t>(data[len - 1] << 8);
  while (sum >> 16) sum = (sum & 0xFFFF) + (sum >> 16);
  return static_cast<uint16_t>(~sum);
}

Error SysError(std::string_view what, int err) {
  return Error(std::string(what) + ": " + std::strerror(err));
}

class FileDescriptor {
 public:
  explicit FileDescriptor(int fd) : fd_(fd) {}
  ~FileDescriptor() {
    if (fd_ >= 0) ::close(fd_);
  }
  FileDescriptor(const FileDescriptor&) = delete;
  FileDescriptor& operator=(const FileDescriptor&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

/// Send errors that mean the packet went nowhere; the request is then simply unanswered.
bool IsNetworkRefusal(int err) {
  return err == ENOBUFS || err == EHOSTUNREACH || err == ENETUNREACH || err == EHOSTDOWN ||
         err == ENETDOWN || err == EAGAIN || err == EWOULDBLOCK || err == EPERM;
}

class RawPinger : public Pinger {
 public:
  RawPinger(sockaddr_storage target, socklen_t target_len)
      : target_(target), target_len_(target_len) {}

  Result<PingStats> Run(int count, Duration interval, Duration deadline) override {
    const bool v6 = target_.ss_family == AF_INET6;
    FileDescriptor fd(
        v6 ? ::socket(AF_INET6, SOCK_RAW | SOCK_NONBLOCK | SOCK_CLOEXEC, IPPROTO_ICMPV6)
           : ::socket(AF_INET, SOCK_RAW | SOCK_NONBLOCK | SOCK_CLOEXEC, IPPROTO_ICMP));
    if (fd.get() < 0) return Fail(SysError("socket", errno));
    // Let only echo replies through; every raw ICMP socket sees every ICMP packet.
    if (v6) {
      icmp6_filter filter;
      ICMP6_FILTER_SETBLOCKALL(&filter);
      ICMP6_FILTER_SETPASS(ICMP6_ECHO_REPLY, &filter);
      ::setsockopt(fd.get(), IPPROTO_ICMPV6, ICMP6_FILTER, &filter, sizeof filter);
    } else {
      uint32_t filter = ~(1U << ICMP_ECHOREPLY);
      ::setsockopt(fd.get(), SOL_RAW, kIcmpFilter, &filter, sizeof filter);
    }

    const uint16_t id = NextIdentifier();
    // Without it every probe socket gets a copy of every probe's replies on the machine; the
    // matching in Drain stays, as replies queued before the filter was attached still arrive.
    if (auto st = AttachEchoReplyFilter(fd.get(), target_.ss_family, id); !st) {
      log::Standard().Debug("probing without a kernel reply filter", {{"error", st.error()}});
    }
    uint8_t cookie[kCookieSize];
    {
      std::random_device rd;
      for (auto& b : cookie) b = static_cast<uint8_t>(rd());
    }

    PingStats stats;
    const int wanted = std::max(count, 0);
    std::vector<bool> answered(static_cast<size_t>(std::min(wanted, 65536)), false);
    using Steady = std::chrono::steady_clock;
    const auto start = Steady::now();
    const auto end = start + deadline;
    auto next_send = start;

    while (stats.Received < wanted) {
      auto now = Steady::now();
      if (now >= end) break;
      if (stats.Sent < wanted && now >= next_send) {
        if (auto st = Send(fd.get(), v6, id, static_cast<uint16_t>(stats.Sent), cookie); !st) {
          return Fail(st.error());
        }
        ++stats.Sent;
        next_send += interval;
        continue;
      }
      auto wake = end;
      if (stats.Sent < wanted && next_send < wake) wake = next_send;
      const auto wait = std::chrono::duration_cast<std::chrono::nanoseconds>(wake - now);
      timespec ts{static_cast<time_t>(wait.count() / 1000000000),
                  static_cast<long>(wait.count() % 1000000000)};
      pollfd pfd{fd.get(), POLLIN, 0};
      int rc = ::ppoll(&pfd, 1, &ts, nullptr);
      if (rc < 0) {
        if (errno == EINTR) continue;
        return Fail(SysError("poll", errno));
      }
      if (rc > 0) Drain(fd.get(), v6, id, cookie, answered, stats);
    }
    return stats;
  }

 private:
  Status Send(int fd, bool v6, uint16_t id, uint16_t seq, const uint8_t* cookie) {
    uint8_t packet[8 + kPayloadSize] = {};
    packet[0] = v6 ? ICMP6_ECHO_REQUEST : ICMP_ECHO;
    packet[4] = static_cast<uint8_t>(id >> 8);
    packet[5] = static_cast<uint8_t>(id);
    packet[6] = static_cast<uint8_t>(seq >> 8);
    packet[7] = static_cast<uint8_t>(seq);
    std::memcpy(packet + 8, cookie, kCookieSize);
    for (size_t i = 8 + kCookieSize; i < sizeof packet; ++i) packet[i] = static_cast<uint8_t>(i);
    if (!v6) {  // the kernel fills in the ICMPv6 checksum itself
      uint16_t sum = Checksum(packet, sizeof packet);
      packet[2] = static_cast<uint8_t>(sum >> 8);
      packet[3] = static_cast<uint8_t>(sum);
    }
    while (true) {
      ssize_t n = ::sendto(fd, packet, sizeof packet, 0,
                           reinterpret_cast<const sockaddr*>(&target_), target_len_);
      if (n >= 0) return Ok();
      if (errno == EINTR) continue;
      if (IsNetworkRefusal(errno)) return Ok();
      return Fail(SysError("sendto", errno));
    }
  }

  bool FromTarget(const sockaddr_storage& from) const {
    if (from.ss_family != target_.ss_family) return false;
    if (from.ss_family == AF_INET) {
      return reinterpret_cast<const sockaddr_in&>(from).sin_addr.s_addr ==
             reinterpret_cast<const sockaddr_in&>(target_).sin_addr.s_addr;
    }
    return std::memcmp(&reinterpret_cast<const sockaddr_in6&>(from).sin6_addr,
                       &reinterpret_cast<const sockaddr_in6&>(target_).sin6_addr,
                       sizeof(in6_addr)) == 0;
  }

  void Drain(int fd, bool v6, uint16_t id, const uint8_t* cookie, std::vector<bool>& answered,
             PingStats& stats) {
    uint8_t buf[1500];
    while (true) {
      sockaddr_storage from{};
      socklen_t from_len = sizeof from;
      ssize_t n = ::recvfrom(fd, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &from_len);
      if (n < 0) {
        if (errno == EINTR) continue;
        return;  // EAGAIN: nothing more queued; other errors surface as lost replies
      }
      if (!FromTarget(from)) continue;
      const uint8_t* icmp = buf;
      size_t len = static_cast<size_t>(n);
      if (!v6) {  // IPv4 raw sockets deliver the IP header too
        if (len < 20) continue;
        size_t header = static_cast<size_t>(buf[0] & 0x0F) * 4;
        if (header < 20 || len < header) continue;
        icmp += header;
        len -= header;
      }
      if (len < 8 + kCookieSize) continue;
      const uint8_t reply_type = v6 ? ICMP6_ECHO_REPLY : ICMP_ECHOREPLY;
      if (icmp[0] != reply_type || icmp[1] != 0) continue;
      const uint16_t reply_id = static_cast<uint16_t>(icmp[4] << 8 | icmp[5]);
      const uint16_t seq = static_cast<uint16_t>(icmp[6] << 8 | icmp[7]);
      if (reply_id != id || std::memcmp(icmp + 8, cookie, kCookieSize) != 0) continue;
      if (seq >= stats.Sent || seq >= answered.size() || answered[seq]) continue;
      answered[seq] = true;
      ++stats.Received;
    }
  }

  sockaddr_storage target_;
  socklen_t target_len_;
};

}  // namespace

double PingStats::PacketLoss() const {
  if (Sent == 0) return std::numeric_limits<double>::quiet_NaN();
  return static_cast<double>(Sent - Received) / static_cast<double>(Sent) * 100.0;
}

Result<std::unique_ptr<Pinger>> NewRawPinger(const std::string& addr) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_RAW;
  addrinfo* found = nullptr;
  if (int rc = ::getaddrinfo(addr.c_str(), nullptr, &hints, &found); rc != 0) {
    return Fail("lookup " + addr + ": " + ::gai_strerror(rc));
  }
  // IPv4 is preferred when the name has both kinds of address.
  const addrinfo* chosen = nullptr;
  for (const addrinfo* ai = found; ai != nullptr; ai = ai->ai_next) {
    if (ai->ai_family == AF_INET) {
      chosen = ai;
      break;
    }
    if (ai->ai_family == AF_INET6 && chosen == nullptr) chosen = ai;
  }
  if (chosen == nullptr) {
    ::freeaddrinfo(found);
    return Fail("lookup " + addr + ": no IPv4 or IPv6 address");
  }
  sockaddr_storage target{};
  std::memcpy(&target, chosen->ai_addr, chosen->ai_addrlen);
  const socklen_t len = chosen->ai_addrlen;
  ::freeaddrinfo(found);
  return std::make_unique<RawPinger>(target, len);
}

}  // namespace norvane::devices::icmp
