#include "devices/icmp/pinger.hpp"

#include <netdb.h>
#include <sys/socket.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <limits>
#include <mutex>
#include <string_view>
#include <unordered_map>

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

 private:
  sockaddr_storage target_;
  socklen_t target_len_;
};

/// Looks up `addr`; IPv4 is preferred when a name has both kinds of address.
Result<Target> Lookup(const std::string& addr, bool numeric_only) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_RAW;
  if (numeric_only) hints.ai_flags = AI_NUMERICHOST;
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

Result<Target> ResolvedAddresses::Get(const std::string& addr) {
  const auto now = std::chrono::steady_clock::now();
  {
    std::lock_guard lock(mutex_);
    if (auto it = entries_.find(addr); it != entries_.end()) {
      if (it->second.numeric || now < it->second.expires) {
        it->second.used = now;
        return it->second.target;
      }
    }
  }
  // Resolved outside the lock: a slow name server must not hold up the checks of other hosts.
  bool numeric = true;
  auto target = Lookup(addr, true);
  if (!target) {
    numeric = false;
    target = Lookup(addr, false);
  }
  std::lock_guard lock(mutex_);
  if (!target) {
    // A failure is not kept: the next check asks again.
    entries_.erase(addr);
    return target;
  }
  if (entries_.size() >= sweep_at_) Sweep(now);
  entries_[addr] = Entry{*target, numeric, now + name_lifetime_, now};
  return target;
}

void ResolvedAddresses::Sweep(std::chrono::steady_clock::time_point now) {
  // Addresses of removed or edited devices; a live device is checked every few seconds.
  std::erase_if(entries_, [&](const auto& entry) { return now - entry.second.used > kUnused; });
  // Growing the mark with the live set keeps a site of many hosts from sweeping on every insert.
  sweep_at_ = std::max(kSweepAt, entries_.size() * 2);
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
