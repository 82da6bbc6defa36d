#include "devices/icmp/pinger.hpp"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <limits>
#include <mutex>

#include "devices/icmp/echo_engine.hpp"

namespace norvane::devices::icmp {

namespace {

class RawPinger : public Pinger {
 public:
  RawPinger(const sockaddr_storage& target, socklen_t target_len)
      : target_(target), target_len_(target_len) {}

  Result<PingStats> Run(int count, Duration interval, Duration deadline) override {
    return EchoEngine::Shared().Run(target_, target_len_, count, interval, deadline);
  }

  void Start(int count, Duration interval, Duration deadline, Done done) override {
    EchoEngine::Shared().Start(target_, target_len_, count, interval, deadline, std::move(done));
  }

 private:
  sockaddr_storage target_;
  socklen_t target_len_;
};

/// Looks up `addr`; IPv4 is preferred when a name has both kinds of address.
Result<Target> Lookup(const std::string& addr) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_RAW;
  addrinfo* found = nullptr;
  if (int rc = ::getaddrinfo(addr.c_str(), nullptr, &hints, &found); rc != 0) {
    return Fail("lookup " + addr + ": " + ::gai_strerror(rc));
  }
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
  Target target;
  std::memcpy(&target.address, chosen->ai_addr, chosen->ai_addrlen);
  target.length = chosen->ai_addrlen;
  ::freeaddrinfo(found);
  return target;
}

}  // namespace

ResolvedAddresses& ResolvedAddresses::Shared() {
  static ResolvedAddresses addresses;
  return addresses;
}

ResolvedAddresses::ResolvedAddresses(Duration name_lifetime) : name_lifetime_(name_lifetime) {}

std::optional<Target> ResolvedAddresses::Numeric(const std::string& addr) {
  Target target;
  auto& v4 = reinterpret_cast<sockaddr_in&>(target.address);
  if (::inet_pton(AF_INET, addr.c_str(), &v4.sin_addr) == 1) {
    v4.sin_family = AF_INET;
    target.length = sizeof v4;
    return target;
  }
  auto& v6 = reinterpret_cast<sockaddr_in6&>(target.address);
  if (::inet_pton(AF_INET6, addr.c_str(), &v6.sin6_addr) == 1) {
    v6.sin6_family = AF_INET6;
    target.length = sizeof v6;
    return target;
  }
  return std::nullopt;
}

Result<Target> ResolvedAddresses::Get(const std::string& addr) {
  // A plain numeric address needs neither the resolver nor the shared table and its lock, which
  // every host of a cycle would otherwise take at the same moment.
  if (auto numeric = Numeric(addr)) return *numeric;

  const auto now = std::chrono::steady_clock::now();
  {
    std::lock_guard lock(mutex_);
    if (auto it = names_.find(addr); it != names_.end() && now < it->second.expires) {
      return it->second.target;
    }
  }
  // Looked up outside the lock: a slow name server must not hold up the checks of other hosts.
  auto found = Lookup(addr);
  std::lock_guard lock(mutex_);
  if (!found) {
    // A failure is not kept: the next check asks again.
    names_.erase(addr);
    return found;
  }
  if (names_.size() >= sweep_at_) {
    std::erase_if(names_, [&](const auto& entry) { return entry.second.expires <= now; });
    // Growing the mark with the live set keeps many names from sweeping on every insert.
    sweep_at_ = std::max(kSweepAt, names_.size() * 2);
  }
  names_[addr] = Name{*found, now + name_lifetime_};
  return found;
}

double PingStats::PacketLoss() const {
  if (Sent == 0) return std::numeric_limits<double>::quiet_NaN();
  return static_cast<double>(Sent - Received) / static_cast<double>(Sent) * 100.0;
}

Result<std::unique_ptr<Pinger>> NewRawPinger(const std::string& addr) {
  auto target = ResolvedAddresses::Shared().Get(addr);
  if (!target) return Fail(target.error());
  return std::make_unique<RawPinger>(target->address, target->length);
}

}  // namespace norvane::devices::icmp
