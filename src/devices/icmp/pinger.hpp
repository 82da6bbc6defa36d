#pragma once

#include <sys/socket.h>

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>

#include "util/error.hpp"
#include "util/time.hpp"

namespace norvane::devices::icmp {

/// What one echo run counted.
struct PingStats {
  int Sent = 0;
  int Received = 0;

  /// Percentage of sent requests without a reply; NaN when nothing was sent.
  double PacketLoss() const;
};

/// An echo probe bound to one resolved host. This is the I/O seam of the ICMP device: tests
/// replace it where packet loss cannot be produced on the test machine.
class Pinger {
 public:
  virtual ~Pinger() = default;
  /// Sends `count` echo requests `interval` apart, the first at once, and returns when `count`
  /// replies have arrived or `deadline` has passed since the start. Fails when the socket cannot
  /// be opened or a send fails for another reason than the network refusing the packet.
  virtual Result<PingStats> Run(int count, Duration interval, Duration deadline) = 0;

  using Done = std::function<void(Result<PingStats>)>;
  /// Run without holding the caller: `done` gets the result once, from another task or before
  /// this returns, and must return quickly. The probe may be destroyed once this returns. The
  /// default runs Run and blocks; the raw probe does not.
  virtual void Start(int count, Duration interval, Duration deadline, Done done) {
    done(Run(count, interval, deadline));
  }
};

/// Resolves `addr` (a host name or an IPv4 or IPv6 address) and creates a probe for it.
using PingerFactory = std::function<Result<std::unique_ptr<Pinger>>(const std::string& addr)>;

/// A resolved host address.
struct Target {
  sockaddr_storage address{};
  socklen_t length = 0;
};

/// Host addresses for the raw probes. A numeric address is read as it is; a name is resolved
/// and kept for `name_lifetime`, then asked again so that a host that moves is followed. A failed
/// lookup is not kept.
class ResolvedAddresses {
 public:
  static constexpr Duration kNameLifetime = std::chrono::minutes(1);

  explicit ResolvedAddresses(Duration name_lifetime = kNameLifetime);

  /// The one shared by the raw probes of the process.
  static ResolvedAddresses& Shared();

  /// The address of `addr` (a host name or an IPv4 or IPv6 address), IPv4 preferred when a name
  /// has both; fails with "lookup <addr>: <cause>".
  Result<Target> Get(const std::string& addr);

  /// `addr` read as a numeric IPv4 or IPv6 address, which needs no lookup; none for a name.
  static std::optional<Target> Numeric(const std::string& addr);

 private:
  struct Name {
    Target target;
    std::chrono::steady_clock::time_point expires;
  };
  static constexpr size_t kSweepAt = 1024;

  const Duration name_lifetime_;
  std::mutex mutex_;
  std::unordered_map<std::string, Name> names_;
  size_t sweep_at_ = kSweepAt;
};

/// Probes over a privileged raw ICMP socket, through the process's shared echo engine: concurrent
/// runs never count each other's replies, and a reply counts by when the host's kernel got it.
Result<std::unique_ptr<Pinger>> NewRawPinger(const std::string& addr);

}  // namespace norvane::devices::icmp
