#pragma once

#include <sys/socket.h>

#include <functional>
#include <memory>

#include "devices/icmp/pinger.hpp"
#include "util/error.hpp"
#include "util/time.hpp"

namespace norvane::devices::icmp {

/// Runs the echo probes of the whole process from one event loop, over one raw socket per address
/// family that stays open between runs. Each run gets an identifier no other run in flight holds
/// and a random cookie; a reply counts for a run only when its source, identifier, sequence and
/// cookie all match and the kernel received it before the run's deadline, however late the loop
/// reads it. Sends follow the run's own schedule, not the wake-up of the task that asked.
class EchoEngine {
 public:
  EchoEngine();
  /// Fails the runs still in flight and stops the loop.
  ~EchoEngine();
  EchoEngine(const EchoEngine&) = delete;
  EchoEngine& operator=(const EchoEngine&) = delete;

  /// The engine shared by every probe of the process, started at first use.
  static EchoEngine& Shared();

  /// Takes the result of a run, on the engine's loop (or at once, for a run of no requests): it
  /// must return quickly and never wait.
  using Done = std::function<void(Result<PingStats>)>;

  /// Sends `count` requests `interval` apart, the first at once, and calls `done` once, when
  /// `count` replies have arrived or `deadline` has passed since the start. Fails when the raw
  /// socket cannot be opened or a send fails for another reason than the network refusing it.
  /// Returns at once; nothing of the caller is held while the run waits.
  void Start(const sockaddr_storage& target, socklen_t target_len, int count, Duration interval,
             Duration deadline, Done done);

  /// Start, with the caller blocked until the result is in.
  Result<PingStats> Run(const sockaddr_storage& target, socklen_t target_len, int count,
                        Duration interval, Duration deadline);

 private:
  class Loop;
  std::unique_ptr<Loop> loop_;
};

}  // namespace norvane::devices::icmp
