#include "devices/factory.hpp"

#include <gtest/gtest.h>

#include <set>

namespace norvane::devices {
namespace {

struct Kind {
  std::string word;
  std::string preset;
  std::string flow;
  bool sub_devices;
  bool controllable;
};

void PrintTo(const Kind& k, std::ostream* os) {
  *os << k.word;
}

const std::vector<Kind> kKinds{
    {"q5", "q5", "manual_subdevice_control", true, false},
    {"icmp", "icmp", "self_subdevice_control", false, false},
    {"q5_circle", "q5_circle", "manual_subdevice_control", true, false},
    {"q5_circle_device", "q5_circle_device", "manual_subdevice_control", true, false},
    {"q5_circle_device_gx", "q5_circle_device", "manual_subdevice_control", true, false},
    {"q5_circle_device_p15", "q5_circle_device", "manual_subdevice_control", true, false},
    {"q5_circle_device_p25", "q5_circle_device", "manual_subdevice_control", true, false},
    {"q5_circle_device_p35", "q5_circle_device", "manual_subdevice_control", true, false},
    {"q5_circle_device_p45", "q5_circle_device", "manual_subdevice_control", true, false},
    {"q5_circle_device_t11", "q5_circle_device", "manual_subdevice_control", true, true},
    {"q5_circle_device_t12", "q5_circle_device", "manual_subdevice_control", true, true},
    {"q5_circle_device_n24", "q5_circle_device", "manual_subdevice_control", true, true},
    {"q5_device_port", "q5_device_port", "self_subdevice_control", false, false},
    {"q5_gx_port", "q5_device_port", "self_subdevice_control", false, true},
    {"q5_p15_port", "q5_device_port", "self_subdevice_control", false, false},
    {"q5_t11_port", "q5_device_port", "self_subdevice_control", false, true},
    {"q5_t12_port", "q5_device_port", "self_subdevice_control", false, true},
    {"q5_n24_port", "q5_device_port", "self_subdevice_control", false, true},
};

class Factory : public ::testing::TestWithParam<Kind> {};

TEST_P(Factory, BuildsAnEmptyDeviceOfTheKind) {
  const Kind& kind = GetParam();
  types::DevicePtr device = NewDeviceByType(kind.word);
  ASSERT_NE(device, nullptr);
  EXPECT_EQ(device->Type(), kind.word);
  const types::BaseDevice& base = device->GetBaseDevice();
  EXPECT_EQ(base.Type, kind.preset);
  EXPECT_EQ(base.ID, 0);
  EXPECT_EQ(base.Description, "");
  EXPECT_EQ(base.ConnectionTimeout, Duration::zero());
  EXPECT_TRUE(base.SubDevices.empty());
  EXPECT_FALSE(device->Params().has_value());
  EXPECT_EQ(device->GetDeviceControlFlow(), kind.flow);
  EXPECT_EQ(device->SupportSubDevices(), kind.sub_devices);
  EXPECT_EQ(dynamic_cast<types::ActionDevice*>(device.get()) != nullptr, kind.controllable);
  // Each call builds a new object.
  EXPECT_NE(NewDeviceByType(kind.word), device);
}

INSTANTIATE_TEST_SUITE_P(AllWords, Factory, ::testing::ValuesIn(kKinds),
                         [](const auto& info) { return info.param.word; });

TEST(FactoryWords, EveryWordBuildsItsOwnKind) {
  std::set<std::string> kinds;
  for (const auto& kind : kKinds) {
    auto device = NewDeviceByType(kind.word);
    kinds.insert(typeid(*device).name());
  }
  EXPECT_EQ(kinds.size(), kKinds.size());
}

TEST(FactoryWords, OnlyExactWordsAreKnown) {
  for (std::string_view word :
       {"", "Q5", "ICMP", "q5_", "q5_circle_", "q5_circle_device_GX", "q5_circle_device_p55",
        "q5_gx_port ", " icmp", "q5_port", "q5_circle_device_"}) {
    EXPECT_EQ(NewDeviceByType(word), nullptr) << "'" << word << "'";
  }
}

TEST(FactoryWords, ModelKindsShareOneCommonRecordWithTheKindTheyHold) {
  types::DevicePtr p25 = NewDeviceByType("q5_circle_device_p25");
  types::BaseDevice record;
  record.ID = 12;
  record.Type = "q5_circle_device_p25";
  p25->SetBaseDevice(record);
  p25->SetLastState(types::states::kAlarm);
  EXPECT_EQ(p25->DeviceID(), 12);
  EXPECT_EQ(p25->GetLastState(), types::states::kAlarm);
  EXPECT_EQ(p25->GetBaseDevice().LastState, types::states::kAlarm);
  ASSERT_TRUE(p25->SetParamsFromBytes(R"({"q5_device_id": 4, "q5_circle_id": "1"})"));
  EXPECT_EQ(p25->GetInternalAddrWithoutID(), "1:4");
}

}  // namespace
}  // namespace norvane::devices
