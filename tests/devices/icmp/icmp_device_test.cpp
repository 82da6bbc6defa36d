#include "devices/icmp/icmp_device.hpp"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <boost/json.hpp>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <optional>
#include <random>
#include <thread>
#include <vector>

#include "devices/icmp/echo_reply_filter.hpp"
#include "support/wait.hpp"
#include "types/devices/device_check_error.hpp"
#include "types/devices/errors.hpp"

namespace norvane::devices::icmp {
namespace {

namespace json = boost::json;

/// What the replaced probe was asked to do.
struct ProbeCall {
  std::string addr;
  int count = -1;
  Duration interval{};
  Duration deadline{};
};

/// Stands in for the raw socket where loss cannot be produced on loopback: every address in
/// 127.0.0.0/8 answers at once.
class FakePinger : public Pinger {
 public:
  FakePinger(Result<PingStats> result, ProbeCall* call) : result_(std::move(result)), call_(call) {}
  Result<PingStats> Run(int count, Duration interval, Duration deadline) override {
    call_->count = count;
    call_->interval = interval;
    call_->deadline = deadline;
    return result_;
  }

 private:
  Result<PingStats> result_;
  ProbeCall* call_;
};

PingerFactory FakeFactory(Result<PingStats> result, ProbeCall* call) {
  return [result, call](const std::string& addr) -> Result<std::unique_ptr<Pinger>> {
    call->addr = addr;
    return std::make_unique<FakePinger>(result, call);
  };
}

std::shared_ptr<Device> NewDevice(PingerFactory factory, std::string_view params_json,
                                  int64_t id = 42) {
  auto device = factory ? std::make_shared<Device>(std::move(factory)) : std::make_shared<Device>();
  types::BaseDevice base;
  base.ID = id;
  base.Type = "icmp";
  device->SetBaseDevice(base);
  auto st = device->SetParamsFromBytes(params_json);
  EXPECT_TRUE(st) << st.error().Message();
  return device;
}

json::object ParamsJson(const Device& device) {
  json::object out;
  EXPECT_TRUE(device.ParamsToJson(out));
  return out;
}

struct LossCase {
  std::string_view name;
  PingStats stats;
  std::string_view state;
  std::string_view code;
  std::string_view check_error;  // empty: no error
};

class LossDecision : public ::testing::TestWithParam<LossCase> {};

TEST_P(LossDecision, Decides) {
  const LossCase& c = GetParam();
  ProbeCall call;
  auto device = NewDevice(FakeFactory(c.stats, &call), R"({"addr": "10.0.0.9"})");
  types::SelfCheck check = device->GetStateBySelfControl();
  ASSERT_TRUE(check.message);
  EXPECT_EQ(check.message->DeviceID, 42);
  EXPECT_EQ(check.message->State, types::State(c.state));
  EXPECT_EQ(check.message->Code, c.code);
  EXPECT_EQ(check.message->Description, "");
  if (c.check_error.empty()) {
    EXPECT_FALSE(check.error) << check.error->Message();
    return;
  }
  ASSERT_TRUE(check.error);
  EXPECT_EQ(check.error->Message(), c.check_error);
  auto typed = types::DeviceCheckError::From(*check.error);
  ASSERT_TRUE(typed);
  ASSERT_TRUE(typed->BaseError());
  EXPECT_TRUE(
      typed->BaseError()->Is(c.state == "alarm" ? kErrDeviceUnavailable : kErrUnstableConnection));
}

INSTANTIATE_TEST_SUITE_P(
    Loss, LossDecision,
    ::testing::Values(
        LossCase{"all_answered", {4, 4}, "normal", "", ""},
        LossCase{"none_answered",
                 {4, 0},
                 "alarm",
                 "full_packets_loss",
                 "Type: device_unavailable, error: Device unavailable"},
        LossCase{"some_answered",
                 {4, 3},
                 "error",
                 "partial_packet_loss",
                 "Type: icmp_unstable_connection, error: Unstable connection to device"},
        LossCase{"one_of_three_answered",
                 {3, 1},
                 "error",
                 "partial_packet_loss",
                 "Type: icmp_unstable_connection, error: Unstable connection to device"},
        LossCase{"nothing_sent",
                 {0, 0},
                 "error",
                 "partial_packet_loss",
                 "Type: icmp_unstable_connection, error: Unstable connection to device"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(IcmpDevice, ZeroSettingsUseDefaultsAndStoreTheCount) {
  ProbeCall call;
  auto device = NewDevice(FakeFactory(PingStats{4, 4}, &call),
                          R"({"retries_count": 0, "timeout": 0, "addr": "host.example"})");
  ASSERT_TRUE(device->GetStateBySelfControl().message);
  EXPECT_EQ(call.addr, "host.example");
  EXPECT_EQ(call.count, 4);
  EXPECT_EQ(call.interval, std::chrono::milliseconds(300));
  EXPECT_EQ(call.deadline, std::chrono::seconds(1));
  EXPECT_EQ(ParamsJson(*device),
            json::parse(R"({"retries_count": 4, "timeout": 0, "addr": "host.example"})"));
  EXPECT_EQ(device->GetBaseDevice().ConnectionTimeout, Duration::zero());
}

TEST(IcmpDevice, GivenSettingsReachTheProbe) {
  ProbeCall call;
  auto device = NewDevice(FakeFactory(PingStats{2, 2}, &call),
                          R"({"retries_count": 2, "timeout": 50000000, "addr": "h"})");
  device->GetBaseDevice().ConnectionTimeout = std::chrono::milliseconds(700);
  ASSERT_TRUE(device->GetStateBySelfControl().message);
  EXPECT_EQ(call.count, 2);
  EXPECT_EQ(call.interval, std::chrono::milliseconds(50));
  EXPECT_EQ(call.deadline, std::chrono::milliseconds(700));
}

TEST(IcmpDevice, ProbeFailuresGiveNoMessage) {
  auto init_fails = NewDevice(
      [](const std::string&) -> Result<std::unique_ptr<Pinger>> { return Fail("lookup h: nope"); },
      R"({"addr": "h"})");
  auto check = init_fails->GetStateBySelfControl();
  EXPECT_FALSE(check.message);
  ASSERT_TRUE(check.error);
  EXPECT_EQ(check.error->Message(), "unable to init pinger: lookup h: nope");
  EXPECT_EQ(ParamsJson(*init_fails).at("retries_count"), 0) << "no write-back without a probe";

  ProbeCall call;
  auto run_fails =
      NewDevice(FakeFactory(Fail("socket: Operation not permitted"), &call), R"({"addr": "h"})");
  check = run_fails->GetStateBySelfControl();
  EXPECT_FALSE(check.message);
  ASSERT_TRUE(check.error);
  EXPECT_EQ(check.error->Message(), "unable to run pinger: socket: Operation not permitted");
}

TEST(IcmpDevice, LoopbackAnswersForReal) {
  auto device = NewDevice(nullptr, R"({"retries_count": 0, "addr": "127.0.0.1"})");
  types::SelfCheck check = device->GetStateBySelfControl();
  ASSERT_TRUE(check.message) << (check.error ? check.error->Message() : "");
  EXPECT_FALSE(check.error) << check.error->Message();
  EXPECT_EQ(check.message->State, types::states::kNormal);
  EXPECT_EQ(check.message->Code, "");
  EXPECT_EQ(ParamsJson(*device).at("retries_count"), 4);
}

TEST(IcmpDevice, UnresolvableHostFailsToInit) {
  auto device = NewDevice(nullptr, R"({"addr": "no-such-host.invalid"})");
  auto check = device->GetStateBySelfControl();
  EXPECT_FALSE(check.message);
  ASSERT_TRUE(check.error);
  EXPECT_EQ(check.error->Message().rfind("unable to init pinger: ", 0), 0u)
      << check.error->Message();
}

TEST(RawPinger, ConcurrentProbesCountOnlyTheirOwnReplies) {
  // Cross-talk would let a probe reach its count of replies before it has sent them all.
  constexpr int kProbes = 16;
  constexpr int kCount = 5;
  std::vector<Result<PingStats>> results(kProbes, Fail("not run"));
  std::vector<std::thread> threads;
  for (int i = 0; i < kProbes; ++i) {
    threads.emplace_back([&, i] {
      auto pinger = NewRawPinger(i % 2 == 0 ? "127.0.0.1" : "127.0.0.2");
      if (!pinger) {
        results[i] = Fail(pinger.error());
        return;
      }
      results[i] = (*pinger)->Run(kCount, std::chrono::milliseconds(20), std::chrono::seconds(5));
    });
  }
  for (auto& t : threads) t.join();
  for (int i = 0; i < kProbes; ++i) {
    ASSERT_TRUE(results[i]) << results[i].error().Message();
    EXPECT_EQ(results[i]->Sent, kCount) << "probe " << i;
    EXPECT_EQ(results[i]->Received, kCount) << "probe " << i;
  }
}

TEST(RawPinger, StopsAtTheDeadline) {
  auto pinger = NewRawPinger("127.0.0.1");
  ASSERT_TRUE(pinger);
  auto stats = (*pinger)->Run(1000, std::chrono::milliseconds(100), std::chrono::milliseconds(250));
  ASSERT_TRUE(stats);
  EXPECT_EQ(stats->Sent, 3) << "requests at 0, 100 and 200 ms";
  EXPECT_EQ(stats->Received, 3);
  EXPECT_TRUE(std::isnan(PingStats{}.PacketLoss()));
}

class Socket {
 public:
  Socket(int domain, int type, int protocol) : fd_(::socket(domain, type, protocol)) {
    EXPECT_GE(fd_, 0) << std::strerror(errno);
  }
  explicit Socket(int fd) : fd_(fd) {}
  ~Socket() {
    if (fd_ >= 0) ::close(fd_);
  }
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;
  int fd() const { return fd_; }

  /// The next queued packet, or nothing when the queue is empty.
  std::optional<std::vector<uint8_t>> Receive() const {
    std::vector<uint8_t> buf(1500);
    ssize_t n = ::recv(fd_, buf.data(), buf.size(), MSG_DONTWAIT);
    if (n < 0) return std::nullopt;
    buf.resize(static_cast<size_t>(n));
    return buf;
  }

 private:
  int fd_;
};

constexpr uint16_t kFilterId = 0x1234;
constexpr uint16_t kSwappedId = 0x3412;

/// An ICMP or ICMPv6 header with `type`, code 0 and `id` written big-endian, as probes send it.
std::vector<uint8_t> IcmpHeader(uint8_t type, uint16_t id) {
  return {type, 0, 0, 0, static_cast<uint8_t>(id >> 8), static_cast<uint8_t>(id), 0, 7};
}

/// An IPv4 packet carrying `icmp`, with `option_words` words of no-op options.
std::vector<uint8_t> Ipv4Packet(int option_words, const std::vector<uint8_t>& icmp) {
  std::vector<uint8_t> packet(20 + 4 * static_cast<size_t>(option_words), 0x01);
  std::fill(packet.begin() + 1, packet.begin() + 20, 0);
  packet[0] = static_cast<uint8_t>(0x40 | (5 + option_words));
  packet[9] = IPPROTO_ICMP;
  packet.insert(packet.end(), icmp.begin(), icmp.end());
  return packet;
}

struct FilterCase {
  std::string_view name;
  int family;
  std::vector<uint8_t> packet;
  bool accepted;
};

void PrintTo(const FilterCase& c, std::ostream* os) {
  *os << c.name;
}

class EchoReplyFilterProgram : public ::testing::TestWithParam<FilterCase> {};

// The kernel runs a datagram socket's filter over each datagram as sent, so crafted packets try
// the program here; loopback gives neither IP options nor (within 127.0.0.0/8) ICMPv6.
TEST_P(EchoReplyFilterProgram, KeepsOnlyOwnEchoReplies) {
  const FilterCase& c = GetParam();
  int fds[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0, fds), 0) << std::strerror(errno);
  Socket sender(fds[0]);
  Socket receiver(fds[1]);
  auto st = AttachEchoReplyFilter(receiver.fd(), c.family, kFilterId);
  ASSERT_TRUE(st) << st.error().Message();

  ASSERT_EQ(::send(sender.fd(), c.packet.data(), c.packet.size(), 0),
            static_cast<ssize_t>(c.packet.size()));
  auto received = receiver.Receive();
  EXPECT_EQ(received.has_value(), c.accepted);
  if (received) {
    EXPECT_EQ(*received, c.packet) << "the whole packet is kept";
  }
}

INSTANTIATE_TEST_SUITE_P(
    Packets, EchoReplyFilterProgram,
    ::testing::Values(
        FilterCase{"v4_own_reply", AF_INET, Ipv4Packet(0, IcmpHeader(0, kFilterId)), true},
        FilterCase{"v4_own_reply_after_options", AF_INET, Ipv4Packet(2, IcmpHeader(0, kFilterId)),
                   true},
        FilterCase{"v4_other_id", AF_INET, Ipv4Packet(0, IcmpHeader(0, 0x1235)), false},
        FilterCase{"v4_byte_swapped_id", AF_INET, Ipv4Packet(0, IcmpHeader(0, kSwappedId)), false},
        FilterCase{"v4_own_request", AF_INET, Ipv4Packet(0, IcmpHeader(8, kFilterId)), false},
        FilterCase{"v4_cut_before_id", AF_INET, Ipv4Packet(0, {0, 0, 0, 0, 0x12}), false},
        FilterCase{"v6_own_reply", AF_INET6, IcmpHeader(129, kFilterId), true},
        FilterCase{"v6_byte_swapped_id", AF_INET6, IcmpHeader(129, kSwappedId), false},
        FilterCase{"v6_own_request", AF_INET6, IcmpHeader(128, kFilterId), false},
        FilterCase{"v6_ipv4_reply_type", AF_INET6, IcmpHeader(0, kFilterId), false}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(EchoReplyFilter, RefusesAnUnknownFamily) {
  Socket s(AF_INET, SOCK_DGRAM, 0);
  EXPECT_FALSE(AttachEchoReplyFilter(s.fd(), AF_UNIX, kFilterId));
}

/// A raw-socket view of one echo packet: type, identifier and whether it carries `cookie`.
struct SeenEcho {
  uint8_t type;
  uint16_t id;
  bool ours;
};

SeenEcho ParseIpv4Echo(const std::vector<uint8_t>& packet, const std::array<uint8_t, 8>& cookie) {
  const size_t header = static_cast<size_t>(packet.at(0) & 0x0F) * 4;
  const uint8_t* icmp = packet.data() + header;
  const bool long_enough = packet.size() >= header + 8 + cookie.size();
  return {icmp[0], static_cast<uint16_t>(icmp[4] << 8 | icmp[5]),
          long_enough && std::memcmp(icmp + 8, cookie.data(), cookie.size()) == 0};
}

void SendEchoRequest(const Socket& s, uint16_t id, const std::array<uint8_t, 8>& cookie) {
  std::vector<uint8_t> packet = IcmpHeader(8, id);
  packet.insert(packet.end(), cookie.begin(), cookie.end());
  uint32_t sum = 0;
  for (size_t i = 0; i < packet.size(); i += 2) sum += packet[i] << 8 | packet[i + 1];
  while (sum >> 16) sum = (sum & 0xFFFF) + (sum >> 16);
  packet[2] = static_cast<uint8_t>(~sum >> 8);
  packet[3] = static_cast<uint8_t>(~sum);
  sockaddr_in to{.sin_family = AF_INET, .sin_port = 0, .sin_addr = {htonl(INADDR_LOOPBACK)}};
  ASSERT_EQ(::sendto(s.fd(), packet.data(), packet.size(), 0, reinterpret_cast<sockaddr*>(&to),
                     sizeof to),
            static_cast<ssize_t>(packet.size()))
      << std::strerror(errno);
}

TEST(EchoReplyFilter, RawSocketQueuesOnlyItsOwnReplies) {
  std::random_device rd;
  std::array<uint8_t, 8> cookie;
  for (auto& b : cookie) b = static_cast<uint8_t>(rd());
  // Bytes that differ, so that a byte-order slip would pass the other identifier instead.
  uint16_t own = 0;
  while ((own >> 8) == (own & 0xFF)) own = static_cast<uint16_t>(rd());
  const uint16_t other = static_cast<uint16_t>(own << 8 | own >> 8);

  Socket filtered(AF_INET, SOCK_RAW | SOCK_CLOEXEC, IPPROTO_ICMP);
  Socket watcher(AF_INET, SOCK_RAW | SOCK_CLOEXEC, IPPROTO_ICMP);
  auto st = AttachEchoReplyFilter(filtered.fd(), AF_INET, own);
  ASSERT_TRUE(st) << st.error().Message();
  // Packets queued before the filter was attached went in unfiltered.
  while (filtered.Receive()) continue;

  // Whatever reaches the filtered socket, from this test or any other prober on the machine, must
  // be an echo reply with its identifier; returns whether our cookie came with it.
  auto drain_filtered = [&] {
    bool ours = false;
    while (auto packet = filtered.Receive()) {
      SeenEcho seen = ParseIpv4Echo(*packet, cookie);
      EXPECT_EQ(seen.type, 0);
      EXPECT_EQ(seen.id, own);
      ours = ours || seen.ours;
    }
    return ours;
  };

  SendEchoRequest(watcher, other, cookie);
  // Every raw socket is offered the reply at once, so once the watcher has it, so had the other.
  EXPECT_TRUE(testing::WaitFor([&] {
    while (auto packet = watcher.Receive()) {
      SeenEcho seen = ParseIpv4Echo(*packet, cookie);
      if (seen.type == 0 && seen.id == other && seen.ours) return true;
    }
    return false;
  }));
  EXPECT_FALSE(drain_filtered()) << "another identifier's reply was queued";

  SendEchoRequest(watcher, own, cookie);
  EXPECT_TRUE(testing::WaitFor(drain_filtered)) << "the own reply never arrived";
}

TEST(IcmpDevice, ParamsJsonAndRecords) {
  auto device = NewDevice(nullptr, R"({"retries_count": 3, "timeout": 250000000, "addr": "a"})");
  EXPECT_EQ(ParamsJson(*device),
            json::parse(R"({"retries_count": 3, "timeout": 250000000, "addr": "a"})"));

  for (std::string_view bad : {R"({"addr": 5})", R"({"timeout": "1s"})", "[1]", "{"}) {
    EXPECT_FALSE(device->SetParamsFromBytes(bad)) << bad;
  }
  EXPECT_EQ(ParamsJson(*device).at("addr"), "a") << "a failed parse keeps the record";

  EXPECT_FALSE(device->SetParams(std::string("icmp")));
  EXPECT_TRUE(device->SetParams(DeviceParams{.RetriesCount = 1, .Addr = "b"}));
  EXPECT_EQ(device->IcmpParams()->Addr, "b");
  EXPECT_EQ(device->DeviceEventConfiguration(),
            (types::DeviceEventParameters{.DeviceType = "icmp", .DeviceAddr = "b"}));
}

TEST(IcmpDevice, CompareAndCopy) {
  auto a = NewDevice(nullptr, R"({"addr": "10.1.1.1"})", 1);
  auto b = NewDevice(nullptr, R"({"addr": "10.1.1.1", "retries_count": 9})", 2);
  auto c = NewDevice(nullptr, R"({"addr": "10.1.1.2"})", 3);
  a->GetBaseDevice().Description = "first";
  b->GetBaseDevice().Description = "second";
  EXPECT_TRUE(a->Compare(*b));
  EXPECT_FALSE(a->Compare(*c));

  auto copy = std::dynamic_pointer_cast<Device>(a->Copy());
  ASSERT_TRUE(copy);
  copy->GetBaseDevice().Description = "changed";
  EXPECT_EQ(a->GetBaseDevice().Description, "first");
  EXPECT_EQ(copy->IcmpParams(), a->IcmpParams()) << "copies share the parameter record";
  EXPECT_TRUE(copy->Compare(*a));
}

TEST(IcmpDevice, OperationsItDoesNotHave) {
  auto device = NewDevice(nullptr, R"({"addr": "a"})");
  auto map = device->GetStateBySubdeviceControl();
  ASSERT_FALSE(map);
  EXPECT_TRUE(map.error().Is(types::kErrNotImplemented));
  auto subs = device->UploadSubDevices(device.get());
  ASSERT_FALSE(subs);
  EXPECT_TRUE(subs.error().Is(types::kErrNotImplemented));
  EXPECT_EQ(device->GetDeviceControlFlow(), "self_subdevice_control");
  EXPECT_EQ(device->Type(), "icmp");
  EXPECT_FALSE(device->SupportSubDevices());
  EXPECT_FALSE(device->UpdateDeviceParams(std::nullopt));
  EXPECT_EQ(device->GetInternalAddrWithoutID(), "unimplemented");
}

}  // namespace
}  // namespace norvane::devices::icmp
