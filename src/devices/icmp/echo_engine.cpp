#include "devices/icmp/echo_engine.hpp"

#include <netinet/icmp6.h>
#include <netinet/in.h>
#include <netinet/ip_icmp.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <optional>
#include <random>
#include <thread>
#include <unordered_map>
#include <vector>

#include "log/logger.hpp"

namespace norvane::devices::icmp {

namespace asio = boost::asio;

namespace {

using Steady = std::chrono::steady_clock;

constexpr size_t kPayloadSize = 56;
constexpr size_t kCookieSize = 8;
// ICMP_FILTER of <linux/icmp.h>, which clashes with <netinet/ip_icmp.h>.
constexpr int kIcmpFilter = 1;
// Room for the replies of a whole cycle's burst of requests between two reads of the loop.
constexpr int kReceiveBuffer = 16 << 20;
// Replies taken per receive call: a burst of thousands of hosts answers together.
constexpr unsigned kReceiveBatch = 64;
// Largest IPv4 header, the echo header and the cookie are all a reply needs to be matched; the
// rest of a longer packet is cut off.
constexpr size_t kReplyBytes = 60 + 8 + kPayloadSize;
constexpr int kLoopNice = -10;

Error SysError(std::string_view what, int err) {
  return Error(std::string(what) + ": " + std::strerror(err));
}

uint16_t Checksum(const uint8_t* data, size_t len) {
  uint32_t sum = 0;
  for (size_t i = 0; i + 1 < len; i += 2) sum += static_cast<uint32_t>(data[i] << 8 | data[i + 1]);
  if (len % 2 == 1) sum += static_cast<uint32_t>(data[len - 1] << 8);
  while (sum >> 16) sum = (sum & 0xFFFF) + (sum >> 16);
  return static_cast<uint16_t>(~sum);
}

/// Send errors that mean the packet went nowhere; the request is then simply unanswered.
bool IsNetworkRefusal(int err) {
  return err == ENOBUFS || err == EHOSTUNREACH || err == ENETUNREACH || err == EHOSTDOWN ||
         err == ENETDOWN || err == EPERM;
}

bool SameAddress(const sockaddr_storage& a, const sockaddr_storage& b) {
  if (a.ss_family != b.ss_family) return false;
  if (a.ss_family == AF_INET) {
    return reinterpret_cast<const sockaddr_in&>(a).sin_addr.s_addr ==
           reinterpret_cast<const sockaddr_in&>(b).sin_addr.s_addr;
  }
  return std::memcmp(&reinterpret_cast<const sockaddr_in6&>(a).sin6_addr,
                     &reinterpret_cast<const sockaddr_in6&>(b).sin6_addr, sizeof(in6_addr)) == 0;
}

}  // namespace

class EchoEngine::Loop {
 public:
  Loop() : work_(asio::make_work_guard(io_)), thread_([this] { Run(); }) {}

  ~Loop() {
    asio::post(io_, [this] {
      while (!probes_.empty()) Finish(probes_.begin()->second, Fail("echo engine stopped"));
      for (auto& socket : sockets_) socket.reset();
    });
    work_.reset();
    thread_.join();
  }

  void Probe(const sockaddr_storage& target, socklen_t target_len, int count, Duration interval,
             Duration deadline, EchoEngine::Done done) {
    if (count <= 0) {
      Deliver(done, PingStats{});
      return;
    }
    auto probe = std::make_shared<ProbeRun>(io_);
    probe->target = target;
    probe->target_len = target_len;
    probe->count = count;
    probe->interval = interval;
    probe->deadline = deadline;
    probe->answered.assign(static_cast<size_t>(std::min(count, 65536)), false);
    probe->lateness.assign(probe->answered.size(), Steady::duration::zero());
    probe->done = std::move(done);
    asio::post(io_, [this, probe] { Begin(probe); });
  }

 private:
  struct ProbeRun {
    explicit ProbeRun(asio::io_context& io) : send_timer(io), deadline_timer(io) {}
    sockaddr_storage target{};
    socklen_t target_len = 0;
    int count = 0;
    Duration interval{};
    Duration deadline{};
    uint16_t id = 0;
    std::array<uint8_t, kCookieSize> cookie{};
    Steady::time_point start;
    Steady::time_point end;
    std::vector<bool> answered;
    // How much later than planned the loop sent each request; see ReplyDeadline.
    std::vector<Steady::duration> lateness;
    PingStats stats;
    asio::steady_timer send_timer;
    asio::steady_timer deadline_timer;
    EchoEngine::Done done;
    bool finished = false;
  };
  using ProbePtr = std::shared_ptr<ProbeRun>;

  /// One raw socket of a family with the loop's wait on it.
  struct FamilySocket {
    explicit FamilySocket(asio::io_context& io, int fd, int family)
        : watch(io, fd), family(family) {}
    asio::posix::stream_descriptor watch;
    int family;
    uint32_t drops = 0;
  };

  void Run() {
    // Sends and receive times are only as punctual as this thread; where the process may, it
    // runs ahead of the (many) monitoring tasks it serves. Without the right it runs as it is.
    ::setpriority(PRIO_PROCESS, static_cast<id_t>(::gettid()), kLoopNice);
    // A bug must not take the process down with it; the probes waiting then fail.
    while (true) {
      try {
        io_.run();
        return;
      } catch (const std::exception& e) {
        log::Standard().Error("echo engine failed", {{"error", e.what()}});
      }
    }
  }

  static size_t Slot(int family) { return family == AF_INET6 ? 1 : 0; }

  /// The family's socket, opened at first use and kept; a failed open is tried again next run.
  Result<FamilySocket*> Socket(int family) {
    auto& slot = sockets_[Slot(family)];
    if (slot) return slot.get();
    const bool v6 = family == AF_INET6;
    int fd = v6 ? ::socket(AF_INET6, SOCK_RAW | SOCK_CLOEXEC, IPPROTO_ICMPV6)
                : ::socket(AF_INET, SOCK_RAW | SOCK_CLOEXEC, IPPROTO_ICMP);
    if (fd < 0) return Fail(SysError("socket", errno));
    // Only echo replies are of interest; every raw ICMP socket sees every ICMP packet.
    if (v6) {
      icmp6_filter filter;
      ICMP6_FILTER_SETBLOCKALL(&filter);
      ICMP6_FILTER_SETPASS(ICMP6_ECHO_REPLY, &filter);
      ::setsockopt(fd, IPPROTO_ICMPV6, ICMP6_FILTER, &filter, sizeof filter);
    } else {
      uint32_t filter = ~(1U << ICMP_ECHOREPLY);
      ::setsockopt(fd, SOL_RAW, kIcmpFilter, &filter, sizeof filter);
    }
    int on = 1;
    // The kernel's receive time decides whether a reply came in time, not when the loop read it.
    ::setsockopt(fd, SOL_SOCKET, SO_TIMESTAMPNS, &on, sizeof on);
    // The kernel's count of replies it dropped for want of room, so that loss of ours is told.
    ::setsockopt(fd, SOL_SOCKET, SO_RXQ_OVFL, &on, sizeof on);
    int size = kReceiveBuffer;
    if (::setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &size, sizeof size) != 0) {
      ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
    }
    slot = std::make_unique<FamilySocket>(io_, fd, family);
    Watch(*slot);
    return slot.get();
  }

  void Watch(FamilySocket& socket) {
    socket.watch.async_wait(asio::posix::stream_descriptor::wait_read,
                            [this, &socket](const boost::system::error_code& ec) {
                              if (ec) return;
                              Drain(socket);
                              Watch(socket);
                            });
  }

  /// A free identifier; none is shared by two runs in flight.
  std::optional<uint16_t> TakeIdentifier() {
    for (int tries = 0; tries < 65536; ++tries) {
      const uint16_t id = next_id_++;
      if (!probes_.contains(id)) return id;
    }
    return std::nullopt;
  }

  /// Hands a result to its caller. A caller's fault must not stop the loop that serves every
  /// other probe.
  static void Deliver(EchoEngine::Done& done, Result<PingStats> result) {
    if (!done) return;
    try {
      done(std::move(result));
    } catch (const std::exception& e) {
      log::Standard().Error("echo result not taken", {{"error", e.what()}});
    } catch (...) {
      log::Standard().Error("echo result not taken");
    }
  }

  static void Complete(ProbeRun& probe, Result<PingStats> result) {
    probe.finished = true;
    EchoEngine::Done done = std::move(probe.done);
    Deliver(done, std::move(result));
  }

  void Begin(const ProbePtr& probe) {
    auto socket = Socket(probe->target.ss_family);
    if (!socket) {
      Complete(*probe, Fail(socket.error()));
      return;
    }
    auto id = TakeIdentifier();
    if (!id) {
      Complete(*probe, Fail("no free echo identifier"));
      return;
    }
    probe->id = *id;
    // Told apart from stray and stale replies, not secret: the loop's own generator will do.
    for (size_t i = 0; i < kCookieSize; i += sizeof(uint64_t)) {
      const uint64_t bits = cookie_bits_();
      std::memcpy(probe->cookie.data() + i, &bits, std::min(sizeof bits, kCookieSize - i));
    }
    probes_.emplace(*id, probe);
    probe->start = Steady::now();
    probe->end = probe->start + probe->deadline;
    probe->deadline_timer.expires_at(probe->end);
    probe->deadline_timer.async_wait([this, probe](const boost::system::error_code& ec) {
      if (!ec) OnDeadline(probe);
    });
    SendNext(probe, **socket);
  }

  void SendNext(const ProbePtr& probe, FamilySocket& socket) {
    if (probe->finished) return;
    // A request due before the deadline but sent after it could not count; like the schedule,
    // the run then ends with what was sent.
    if (Steady::now() >= probe->end) return;
    const auto planned = probe->start + probe->interval * probe->stats.Sent;
    if (auto st = Send(*probe, socket); !st) {
      Finish(probe, Fail(st.error()));
      return;
    }
    if (static_cast<size_t>(probe->stats.Sent) < probe->lateness.size()) {
      probe->lateness[static_cast<size_t>(probe->stats.Sent)] =
          std::max(Steady::duration::zero(), Steady::now() - planned);
    }
    ++probe->stats.Sent;
    if (probe->stats.Sent >= probe->count) return;
    probe->send_timer.expires_at(probe->start + probe->interval * probe->stats.Sent);
    probe->send_timer.async_wait([this, probe, &socket](const boost::system::error_code& ec) {
      if (!ec) SendNext(probe, socket);
    });
  }

  Status Send(const ProbeRun& probe, FamilySocket& socket) {
    const bool v6 = socket.family == AF_INET6;
    const auto seq = static_cast<uint16_t>(probe.stats.Sent);
    uint8_t packet[8 + kPayloadSize] = {};
    packet[0] = v6 ? ICMP6_ECHO_REQUEST : ICMP_ECHO;
    packet[4] = static_cast<uint8_t>(probe.id >> 8);
    packet[5] = static_cast<uint8_t>(probe.id);
    packet[6] = static_cast<uint8_t>(seq >> 8);
    packet[7] = static_cast<uint8_t>(seq);
    std::memcpy(packet + 8, probe.cookie.data(), kCookieSize);
    for (size_t i = 8 + kCookieSize; i < sizeof packet; ++i) packet[i] = static_cast<uint8_t>(i);
    if (!v6) {  // the kernel fills in the ICMPv6 checksum itself
      uint16_t sum = Checksum(packet, sizeof packet);
      packet[2] = static_cast<uint8_t>(sum >> 8);
      packet[3] = static_cast<uint8_t>(sum);
    }
    const int fd = socket.watch.native_handle();
    while (true) {
      ssize_t n = ::sendto(fd, packet, sizeof packet, 0,
                           reinterpret_cast<const sockaddr*>(&probe.target), probe.target_len);
      if (n >= 0) return Ok();
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) {
        // A full send queue empties within moments; a request it held back would read as loss.
        pollfd pfd{fd, POLLOUT, 0};
        if (::poll(&pfd, 1, 100) > 0) continue;
        return Ok();
      }
      if (IsNetworkRefusal(errno)) return Ok();
      return Fail(SysError("sendto", errno));
    }
  }

  /// Reads every queued reply and credits it to its run.
  void Drain(FamilySocket& socket) {
    const bool v6 = socket.family == AF_INET6;
    const int fd = socket.watch.native_handle();
    // Kernel receive times are on the wall clock; runs measure on the steady one.
    const auto steady_now = Steady::now();
    const auto wall_now = std::chrono::system_clock::now();
    while (true) {
      // The kernel shortens the name and control lengths of every message it fills in.
      auto& headers = receive_headers_;
      for (unsigned i = 0; i < kReceiveBatch; ++i) {
        auto& slot = receive_[i];
        slot.iov = {slot.packet, sizeof slot.packet};
        headers[i] = {};
        headers[i].msg_hdr.msg_name = &slot.from;
        headers[i].msg_hdr.msg_namelen = sizeof slot.from;
        headers[i].msg_hdr.msg_iov = &slot.iov;
        headers[i].msg_hdr.msg_iovlen = 1;
        headers[i].msg_hdr.msg_control = slot.control;
        headers[i].msg_hdr.msg_controllen = sizeof slot.control;
      }
      const int n = ::recvmmsg(fd, headers.data(), kReceiveBatch, MSG_DONTWAIT, nullptr);
      if (n < 0) {
        if (errno == EINTR) continue;
        return;  // EAGAIN: nothing more queued; other errors surface as lost replies
      }
      for (int i = 0; i < n; ++i) {
        msghdr& msg = headers[static_cast<size_t>(i)].msg_hdr;
        Steady::time_point arrival = steady_now;
        for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c != nullptr; c = CMSG_NXTHDR(&msg, c)) {
          if (c->cmsg_level != SOL_SOCKET) continue;
          if (c->cmsg_type == SCM_TIMESTAMPNS) {
            timespec ts;
            std::memcpy(&ts, CMSG_DATA(c), sizeof ts);
            const auto wall = std::chrono::system_clock::time_point(
                std::chrono::duration_cast<std::chrono::system_clock::duration>(
                    std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec)));
            arrival = steady_now - std::chrono::duration_cast<Steady::duration>(wall_now - wall);
          } else if (c->cmsg_type == SO_RXQ_OVFL) {
            uint32_t drops;
            std::memcpy(&drops, CMSG_DATA(c), sizeof drops);
            if (drops != socket.drops) {
              log::Standard().Warn("echo replies dropped for want of receive buffer",
                                   {{"dropped", static_cast<int64_t>(drops - socket.drops)}});
              socket.drops = drops;
            }
          }
        }
        const auto& slot = receive_[static_cast<size_t>(i)];
        const size_t len =
            std::min<size_t>(headers[static_cast<size_t>(i)].msg_len, sizeof slot.packet);
        Credit(v6, slot.from, slot.packet, len, arrival);
      }
      if (static_cast<unsigned>(n) < kReceiveBatch) return;
    }
  }

  void Credit(bool v6, const sockaddr_storage& from, const uint8_t* packet, size_t len,
              Steady::time_point arrival) {
    const uint8_t* icmp = packet;
    if (!v6) {  // IPv4 raw sockets deliver the IP header too
      if (len < 20) return;
      const size_t header = static_cast<size_t>(packet[0] & 0x0F) * 4;
      if (header < 20 || len < header) return;
      icmp += header;
      len -= header;
    }
    if (len < 8 + kCookieSize) return;
    if (icmp[0] != (v6 ? ICMP6_ECHO_REPLY : ICMP_ECHOREPLY) || icmp[1] != 0) return;
    const auto id = static_cast<uint16_t>(icmp[4] << 8 | icmp[5]);
    const auto seq = static_cast<uint16_t>(icmp[6] << 8 | icmp[7]);
    auto it = probes_.find(id);
    if (it == probes_.end()) return;
    const ProbePtr run = it->second;  // Finish drops the map's reference
    ProbeRun& probe = *run;
    if (!SameAddress(from, probe.target)) return;
    if (std::memcmp(icmp + 8, probe.cookie.data(), kCookieSize) != 0) return;
    if (seq >= probe.stats.Sent || seq >= probe.answered.size() || probe.answered[seq]) return;
    if (arrival > ReplyDeadline(probe, seq)) return;
    probe.answered[seq] = true;
    if (++probe.stats.Received >= probe.count) Finish(run, probe.stats);
  }

  /// When the reply to request `seq` must have arrived: the run's deadline, moved on by as much
  /// as the loop sent that request late. A busy machine that delays our own sends must not
  /// shorten the time a host has to answer and read as loss at the host.
  static Steady::time_point ReplyDeadline(const ProbeRun& probe, size_t seq) {
    return probe.end + (seq < probe.lateness.size() ? probe.lateness[seq] : Steady::duration{});
  }

  void OnDeadline(const ProbePtr& probe) {
    // Replies the kernel took in before the deadline count even when the loop had not read them.
    for (auto& socket : sockets_) {
      if (socket) Drain(*socket);
    }
    if (probe->finished) return;
    auto last = probe->end;
    for (size_t seq = 0;
         seq < static_cast<size_t>(probe->stats.Sent) && seq < probe->answered.size(); ++seq) {
      if (!probe->answered[seq]) last = std::max(last, ReplyDeadline(*probe, seq));
    }
    if (last > Steady::now()) {
      probe->deadline_timer.expires_at(last);
      probe->deadline_timer.async_wait([this, probe](const boost::system::error_code& ec) {
        if (!ec) OnDeadline(probe);
      });
      return;
    }
    Finish(probe, probe->stats);
  }

  void Finish(ProbePtr probe, Result<PingStats> result) {
    if (probe->finished) return;
    probe->send_timer.cancel();
    probe->deadline_timer.cancel();
    probes_.erase(probe->id);
    Complete(*probe, std::move(result));
  }

  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> work_;
  // Touched on the loop thread only.
  std::array<std::unique_ptr<FamilySocket>, 2> sockets_;
  // Drain's buffers, kept so that a read costs no allocation.
  struct ReceiveSlot {
    iovec iov;
    sockaddr_storage from;
    uint8_t packet[kReplyBytes];
    alignas(cmsghdr) uint8_t control[CMSG_SPACE(sizeof(timespec)) + CMSG_SPACE(sizeof(uint32_t))];
  };
  std::array<ReceiveSlot, kReceiveBatch> receive_{};
  std::array<mmsghdr, kReceiveBatch> receive_headers_{};
  std::unordered_map<uint16_t, ProbePtr> probes_;
  uint16_t next_id_ = static_cast<uint16_t>(std::random_device{}());
  std::mt19937_64 cookie_bits_{std::random_device{}()};
  std::thread thread_;
};

EchoEngine::EchoEngine() : loop_(std::make_unique<Loop>()) {}

EchoEngine::~EchoEngine() = default;

EchoEngine& EchoEngine::Shared() {
  static EchoEngine engine;
  return engine;
}

void EchoEngine::Start(const sockaddr_storage& target, socklen_t target_len, int count,
                       Duration interval, Duration deadline, Done done) {
  loop_->Probe(target, target_len, count, interval, deadline, std::move(done));
}

Result<PingStats> EchoEngine::Run(const sockaddr_storage& target, socklen_t target_len, int count,
                                  Duration interval, Duration deadline) {
  // Set once by the loop, which then wakes the caller: one wake-up per run, where a promise's
  // one-time setup cost the loop a second system call.
  struct Waiter {
    std::mutex mutex;
    std::condition_variable cv;
    std::optional<Result<PingStats>> result;
  };
  auto waiter = std::make_shared<Waiter>();
  Start(target, target_len, count, interval, deadline, [waiter](Result<PingStats> result) {
    {
      std::lock_guard lock(waiter->mutex);
      waiter->result.emplace(std::move(result));
    }
    waiter->cv.notify_one();
  });
  std::unique_lock lock(waiter->mutex);
  waiter->cv.wait(lock, [&] { return waiter->result.has_value(); });
  return std::move(*waiter->result);
}

}  // namespace norvane::devices::icmp
