#include "devices/icmp/icmp_device.hpp"

#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <cmath>
#include <future>
#include <optional>
#include <thread>
#include <vector>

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

  for (auto* device : {init_fails.get(), run_fails.get()}) {
    std::optional<types::SelfCheck> started;
    device->StartSelfCheck([&](types::SelfCheck c) { started = std::move(c); });
    ASSERT_TRUE(started) << "a probe that cannot start answers at once";
    EXPECT_FALSE(started->message);
    EXPECT_TRUE(started->error);
  }
}

TEST(IcmpDevice, LoopbackAnswersForRealBlockingOrNot) {
  auto device = NewDevice(nullptr, R"({"retries_count": 0, "addr": "127.0.0.1"})");
  ASSERT_TRUE(device->ChecksWithoutBlocking());
  types::SelfCheck check = device->GetStateBySelfControl();
  ASSERT_TRUE(check.message) << (check.error ? check.error->Message() : "");
  EXPECT_FALSE(check.error) << check.error->Message();
  EXPECT_EQ(check.message->State, types::states::kNormal);
  EXPECT_EQ(check.message->Code, "");
  EXPECT_EQ(ParamsJson(*device).at("retries_count"), 4);

  // Started, the check returns at once and the answer comes from the probe engine's task, also
  // when the device is gone by then.
  std::promise<std::pair<types::SelfCheck, std::thread::id>> answered;
  device->StartSelfCheck([&](types::SelfCheck started) {
    answered.set_value({std::move(started), std::this_thread::get_id()});
  });
  device.reset();
  auto [started, thread] = answered.get_future().get();
  EXPECT_NE(thread, std::this_thread::get_id());
  EXPECT_EQ(started.message, check.message);
  EXPECT_FALSE(started.error);
}

// A name may need the resolver, which can block for seconds: only a numeric address lets a
// host share the polling tasks of many.
TEST(IcmpDevice, OnlyNumericAddressesCheckWithoutBlocking) {
  const std::pair<const char*, bool> cases[] = {
      {R"({"addr": "127.0.0.1"})", true},  {R"({"addr": "::1"})", true},
      {R"({"addr": "localhost"})", false}, {R"({"addr": "127.0.0.1.example"})", false},
      {R"({"addr": ""})", false},
  };
  for (const auto& [params, shared] : cases) {
    EXPECT_EQ(NewDevice(nullptr, params)->ChecksWithoutBlocking(), shared) << params;
  }
  EXPECT_FALSE(Device().ChecksWithoutBlocking()) << "no parameters";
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
      // Both address families at once: each has its own socket in the shared engine.
      static constexpr const char* kAddrs[] = {"127.0.0.1", "127.0.0.2", "::1"};
      auto pinger = NewRawPinger(kAddrs[i % 3]);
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
