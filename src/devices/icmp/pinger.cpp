#include "devices/icmp/pinger.hpp"

#include <netdb.h>
#include <sys/socket.h>

#include <cstring>
#include <limits>

#include "devices/icmp/echo_engine.hpp"

namespace norvane::devices::icmp {

namespace {

class RawPinger : public Pinger {
 public:
  RawPinger(sockaddr_storage target, socklen_t target_len)
      : target_(target), target_len_(target_len) {}

  Result<PingStats> Run(int count, Duration interval, Duration deadline) override {
    return EchoEngine::Shared().Run(target_, target_len_, count, interval, deadline);
  }

 private:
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
