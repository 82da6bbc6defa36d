#pragma once

#include <boost/json.hpp>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "api/api_test_base.hpp"
#include "api/device_tree.hpp"
#include "processors/monitoring/controller.hpp"
#include "support/q5sim.hpp"
#include "support/wait.hpp"
#include "types/devices/device_json.hpp"

namespace norvane::testing {

/// controller > circle 1 "Hall" > GX relay box 5 (ports 0, 1)
///                              > device 7 of a model the server does not know (port 0)
///            > circle 2 "Yard" > T12 gate 9 (port 0)
inline constexpr std::string_view kSiteScheme = R"({"circles": {
  "1": {"id": "1", "description": "Hall", "enabled": true, "devices": {
    "5": {"type": "Velmar-GX", "description": "Relay box", "enabled": true,
          "ports": {"0": {"id": 0, "description": "Door"}, "1": {"id": 1, "description": "Siren"}},
          "options": {"ports": [{"channel_configuration": 1}, {"channel_configuration": 2}]}},
    "7": {"type": "Acme-9", "description": "Stranger", "enabled": true,
          "ports": {"0": {"id": 0, "description": "Contact"}}}}},
  "2": {"id": "2", "description": "Yard", "enabled": true, "devices": {
    "9": {"type": "Velmar-T12", "description": "Gate", "enabled": true,
          "ports": {"0": {"id": 0, "description": "Barrier"}},
          "options": {"ports": [{"channel_configuration": 2}]}}}}}})";

/// The internal addresses (without the controller id) of kSiteScheme's tree below the
/// controller, in depth-first order.
inline const std::vector<std::string> kSiteAddrs{"1",     "1:5", "1:5:0", "1:5:1", "1:7",
                                                 "1:7:0", "2",   "2:9",   "2:9:0"};

inline constexpr std::string_view kControllerPassword = "q5-Pass-4417";

/// The API processor with a real monitoring controller (its processors poll once when started,
/// that is on every restart; no timer runs), and a simulator whose controllers accept
/// admin / kControllerPassword.
class DeviceApiTest : public ApiTest {
 public:
  void SetUp() override {
    ApiTest::SetUp();
    ASSERT_TRUE(sim_.Running());
    secrets_.emplace_back(kControllerPassword);
    auto storage = ProcessorStorage();
    auto monitoring = processors::monitoring::New(storage, log::Discard(), {}, nullptr, nullptr);
    ASSERT_TRUE(monitoring) << monitoring.error().Message();
    monitoring_ = *monitoring;
    monitoring_->StartFanOut();
    options::APIProcessorOptions options;
    options.TokenSecret = std::string(kTokenSecret);
    processor_ =
        std::make_unique<api::ApiProcessor>(api::ProcessorDeps{.Storage = storage,
                                                               .Logger = CaptureLogger(sink_),
                                                               .Options = options,
                                                               .Monitoring = monitoring_,
                                                               .Sessions = sessions_});
  }

  void TearDown() override {
    if (monitoring_) monitoring_->Close();
    ApiTest::TearDown();
  }

  /// What the processor and monitoring work on: the database itself unless a test puts the
  /// cache in front of it.
  virtual std::shared_ptr<storage::Storage> ProcessorStorage() { return db_; }

  /// A new controller device for the simulator's controller `name`.
  types::DevicePtr NewController(std::string_view name,
                                 std::string_view password = kControllerPassword) {
    SetUpController(name);
    auto controller = devices::NewDeviceByType(types::device_types::kQ5);
    boost::json::object params{
        {"addr", sim_.ControllerUrl(name)}, {"username", "admin"}, {"password", password}};
    EXPECT_TRUE(controller->SetParamsFromBytes(boost::json::serialize(params)));
    controller->GetBaseDevice().Description = "Site " + std::string(name);
    // The stored column holds at most about 2.15 s.
    controller->GetBaseDevice().ConnectionTimeout = std::chrono::seconds(2);
    return controller;
  }

  /// The simulator's controller `name` with kSiteScheme and the test's credentials.
  void SetUpController(std::string_view name) {
    sim_.SetScheme(name, kSiteScheme);
    sim_.SetSettings(name, R"({"username": "admin", "password": ")" +
                               std::string(kControllerPassword) + R"("})");
  }

  /// A controller added through the processor, with its discovered tree as answered.
  types::DevicePtr AddController(std::string_view name) {
    auto added = processor_->AddDevice(NewController(name));
    EXPECT_TRUE(added) << added.error()->Error();
    if (!added) return nullptr;
    ExpectNoSecret(*added);
    return *added;
  }

  static types::DevicePtr Stored(int64_t id) {
    auto device = db_->DeviceStorage().GetDevice(id);
    EXPECT_TRUE(device) << device.error().Message();
    return device ? *device : nullptr;
  }

  static bool Exists(int64_t id) { return db_->DeviceStorage().DeviceExists(id).value_or(false); }

  /// Internal address without the controller id to device id, over the tree below `root`.
  static std::map<std::string, int64_t> IdsByAddr(const types::DevicePtr& root) {
    std::map<std::string, int64_t> ids;
    const std::string prefix = std::to_string(root->DeviceID()) + ":";
    api::WalkTree(root, [&](types::Device& d) {
      if (&d == root.get()) return;
      std::string addr = d.GetBaseDevice().DeviceInternalAddr;
      EXPECT_TRUE(addr.starts_with(prefix)) << addr;
      EXPECT_FALSE(ids.contains(addr.substr(prefix.size()))) << addr;
      ids[addr.substr(prefix.size())] = d.DeviceID();
    });
    return ids;
  }

  /// The device of `root`'s tree with this internal address (without the controller id).
  static types::DevicePtr Find(const types::DevicePtr& root, std::string_view addr) {
    const std::string full = std::to_string(root->DeviceID()) + ":" + std::string(addr);
    types::DevicePtr found;
    std::function<void(const types::DevicePtr&)> walk = [&](const types::DevicePtr& d) {
      if (!found && d->GetBaseDevice().DeviceInternalAddr == full) found = d;
      for (const auto& sub : d->GetSubDevices()) walk(sub);
    };
    walk(root);
    return found;
  }

  /// The "password" parameter of every device of the tree, depth first.
  static std::vector<std::string> Passwords(const types::DevicePtr& root) {
    std::vector<std::string> out;
    api::WalkTree(root, [&](types::Device& d) {
      boost::json::object params;
      if (!d.ParamsToJson(params)) return;
      if (const auto* password = params.if_contains("password")) {
        out.emplace_back(password->as_string());
      }
    });
    return out;
  }

  /// No device of an answer carries the controller password, in its records or its JSON.
  static void ExpectNoSecret(const types::DevicePtr& answer) {
    ASSERT_NE(answer, nullptr);
    for (const auto& password : Passwords(answer)) EXPECT_EQ(password, "");
    EXPECT_EQ(boost::json::serialize(types::DeviceToJson(*answer)).find(kControllerPassword),
              std::string::npos);
  }

  /// The stored state of the device, once monitoring wrote one other than "unknown".
  static std::string MonitoredState(int64_t id) {
    std::string state;
    WaitFor([&] {
      auto device = db_->DeviceStorage().GetDevice(id);
      state = device ? (*device)->GetLastState().str() : "";
      return !state.empty() && state != "unknown";
    });
    return state;
  }

  Q5Sim sim_;
  std::shared_ptr<processors::monitoring::MonitoringController> monitoring_;
};

}  // namespace norvane::testing
