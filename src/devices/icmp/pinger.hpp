#pragma once

#include <functional>
#include <memory>
#include <string>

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
};

/// Resolves `addr` (a host name or an IPv4 or IPv6 address) and creates a probe for it.
using PingerFactory = std::function<Result<std::unique_ptr<Pinger>>(const std::string& addr)>;

/// Probes over a privileged raw ICMP socket, through the process's shared echo engine: concurrent
/// runs never count each other's replies, and a reply counts by when the host's kernel got it.
Result<std::unique_ptr<Pinger>> NewRawPinger(const std::string& addr);

}  // namespace norvane::devices::icmp
