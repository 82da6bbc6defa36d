/*
 * Runs every controller, circle, circle-device and port kind through one parameterized suite. The
 * suite checks that a stored parameter record round-trips through its JSON document and survives
 * bad input unchanged. It also checks that a copy has its own records and that the device
 * describes itself without the password. Each Kind row pairs a factory type string with its typed
 * record, the exact serialized document, the expected internal address and the expected event
 * description. Stored builds the device under test and ParamsJson reads its record back. Separate
 * tests cover Compare across kinds, settings handed down from the controller, and a GX port field
 * that only the full device document shows.
 */
#include <gtest/gtest.h>

#include <boost/json.hpp>

#include "devices/factory.hpp"
#include "devices/q5/circle/circle.hpp"
#include "devices/q5/circle_device/circle_device.hpp"
#include "devices/q5/controller/velmar_q5.hpp"
#include "devices/q5/port/model_ports.hpp"
#include "kinds_support.hpp"
#include "types/devices/device_json.hpp"

namespace norvane::devices::kinds_test {
namespace {

namespace cd = q5circledevice;
namespace port = q5deviceport;
namespace json = boost::json;

// All four records share one address and one set of credentials, so the documents, event fields
// and the password check in Fields line up across every kind.
const q5::VelmarQ5Params kController{.RawAddr = "http://10.1.1.1:8080",
                                     .Username = "op",
                                     .Password = "s3cret",
                                     .ExistsInSchema = true,
                                     .DeviceFinding = false};
const q5circle::DeviceParams kCircle{.Q5CircleID = "2",
                                     .Addr = "http://10.1.1.1:8080",
                                     .Username = "op",
                                     .Password = "s3cret",
                                     .ExistsInSchema = true};
const cd::DeviceParams kCircleDevice{.Q5DeviceID = 15,
                                     .Q5CircleID = "2",
                                     .DeviceType = "Velmar-GX",
                                     .Addr = "http://10.1.1.1:8080",
                                     .Username = "op",
                                     .Password = "s3cret",
                                     .ExistsInSchema = false};
const port::DeviceParams kPort{.PortID = 1,
                               .Q5DeviceID = 15,
                               .Q5CircleID = "2",
                               .Q5PortDeviceType = "Velmar-GX",
                               .DeviceType = "Velmar-GX",
                               .Addr = "http://10.1.1.1:8080",
                               .Username = "op",
                               .Password = "s3cret",
                               .Q5Status = "idle",
                               .ExistsInSchema = true};

// These are compared with json::serialize output as plain strings, so key order and the absence of
// whitespace matter, not only content.
constexpr std::string_view kControllerJson =
    R"({"addr":"http://10.1.1.1:8080","username":"op","password":"s3cret",)"
    R"("exists_in_schema":true,"device_finding":false})";
constexpr std::string_view kCircleJson =
    R"({"q5_circle_id":"2","addr":"http://10.1.1.1:8080","username":"op",)"
    R"("password":"s3cret","exists_in_schema":true})";
constexpr std::string_view kCircleDeviceJson =
    R"({"q5_device_id":15,"q5_circle_id":"2","q5_device_type":"Velmar-GX",)"
    R"("addr":"http://10.1.1.1:8080","username":"op","password":"s3cret",)"
    R"("exists_in_schema":false})";
// The port record's Q5PortDeviceType field is written under the key q5_port_device_name, and
// DeviceType under q5_device_type.
constexpr std::string_view kPortJson =
    R"({"port_id":1,"q5_device_id":15,"q5_circle_id":"2","q5_port_device_name":"Velmar-GX",)"
    R"("q5_device_type":"Velmar-GX","addr":"http://10.1.1.1:8080","username":"op",)"
    R"("password":"s3cret","q5_status":"idle","exists_in_schema":true})";

// One row per factory type: the typed record given to SetParams, the document it must serialize
// to, the expected GetInternalAddrWithoutID result and the expected DeviceEventConfiguration.
struct Kind {
  std::string type;
  std::any params;
  std::string_view params_json;
  std::string internal_addr;
  types::DeviceEventParameters event;
};

// Lets gtest name a failing row by its type string instead of printing the raw bytes of the
// struct.
void PrintTo(const Kind& k, std::ostream* os) {
  *os << k.type;
}

std::vector<Kind> AllKinds() {
  // Every circle-device model shares this one event, and every port model shares the next.
  // DeviceType and Q5DeviceType name the generic kind, so a variant such as q5_circle_device_p25
  // still reports q5_circle_device.
  const types::DeviceEventParameters circle_device_event{.DeviceType = "q5_circle_device",
                                                         .DeviceAddr = "http://10.1.1.1:8080",
                                                         .Q5DeviceName = "Velmar-GX",
                                                         .Q5CircleID = "2",
                                                         .Q5DeviceID = "15",
                                                         .Q5DeviceType = "q5_circle_device"};
  const types::DeviceEventParameters port_event{.DeviceType = "q5_device_port",
                                                .DeviceAddr = "http://10.1.1.1:8080",
                                                .Q5DeviceName = "Velmar-GX",
                                                .Q5CircleID = "2",
                                                .Q5DeviceID = "15",
                                                .Q5DeviceType = "q5_device_port",
                                                .Q5PortID = "1",
                                                .Q5PortDeviceName = "Velmar-GX"};
  // The controller's internal address is empty, and a circle's is its circle id alone.
  std::vector<Kind> kinds{
      {"q5",
       kController,
       kControllerJson,
       "",
       {.DeviceType = "q5", .DeviceAddr = "http://10.1.1.1:8080", .Q5DeviceType = "q5"}},
      {"q5_circle",
       kCircle,
       kCircleJson,
       "2",
       {.DeviceType = "q5_circle",
        .DeviceAddr = "http://10.1.1.1:8080",
        .Q5DeviceName = "2",
        .Q5CircleID = "2",
        .Q5DeviceType = "q5_circle"}},
  };
  // Every circle-device model variant gets the same record, so each must produce the same document
  // and the address "2:15", which is the circle id and then the device number.
  for (std::string type :
       {"q5_circle_device", "q5_circle_device_gx", "q5_circle_device_p15", "q5_circle_device_p25",
        "q5_circle_device_p35", "q5_circle_device_p45", "q5_circle_device_t11",
        "q5_circle_device_t12", "q5_circle_device_n24"}) {
    kinds.push_back({type, kCircleDevice, kCircleDeviceJson, "2:15", circle_device_event});
  }
  // Port addresses add the port id to the device's: circle "2", device 15, port 1 give "2:15:1".
  for (std::string type : {"q5_device_port", "q5_gx_port", "q5_p15_port", "q5_t11_port",
                           "q5_t12_port", "q5_n24_port"}) {
    kinds.push_back({type, kPort, kPortJson, "2:15:1", port_event});
  }
  return kinds;
}

/// A device of the kind as storage would hand it out: the row's record with the preset type.
types::DevicePtr Stored(const Kind& kind) {
  // Id 42 and MainParentID 7 imitate a stored row. Neither appears in the expected documents, so
  // they must not leak into the parameter JSON.
  auto device = Make(kind.type, 42, kind.params);
  device->GetBaseDevice().MainParentID = 7;
  return device;
}

// The check does not stop the test, so a failed conversion still returns whatever the object holds
// and the caller's comparison reports the difference.
json::value ParamsJson(const types::Device& device) {
  json::object out;
  EXPECT_TRUE(device.ParamsToJson(out));
  return out;
}

class EveryQ5Kind : public ::testing::TestWithParam<Kind> {};

TEST_P(EveryQ5Kind, ParamsAreStoredAsTheirJsonDocument) {
  auto device = Stored(GetParam());
  EXPECT_EQ(json::serialize(ParamsJson(*device)), GetParam().params_json);

  // A device fresh from the factory must read the document back into an equal record, so the
  // document has to carry the whole record.
  auto fresh = NewDeviceByType(GetParam().type);
  ASSERT_TRUE(fresh->SetParamsFromBytes(GetParam().params_json).has_value());
  EXPECT_EQ(ParamsJson(*fresh), ParamsJson(*device));
  // Reading parameters gives a device without a connection timeout the default 5 s.
  EXPECT_EQ(fresh->GetBaseDevice().ConnectionTimeout, std::chrono::seconds(5));
}

TEST_P(EveryQ5Kind, BadParamsKeepTheOldRecord) {
  auto device = Stored(GetParam());
  // The four inputs are a wrong field type, truncated JSON, a non-object top level, and a string
  // where a boolean belongs. Each must be rejected and leave the stored record untouched.
  for (std::string_view bad :
       {R"({"addr": 5})", R"({"username": [)", "[1]", R"({"exists_in_schema": "yes"})"}) {
    EXPECT_FALSE(device->SetParamsFromBytes(bad).has_value()) << bad;
    EXPECT_EQ(json::serialize(ParamsJson(*device)), GetParam().params_json) << bad;
  }
  // SetParams with an std::any holding the wrong type must be rejected in the same way.
  EXPECT_FALSE(device->SetParams(std::string("not a record")));
  EXPECT_EQ(json::serialize(ParamsJson(*device)), GetParam().params_json);
}

TEST_P(EveryQ5Kind, NoParamsUntilOneIsSet) {
  auto fresh = NewDeviceByType(GetParam().type);
  // A factory-made device starts with no record at all, not a default-valued one, so ParamsToJson
  // reports failure and writes nothing.
  EXPECT_FALSE(fresh->Params().has_value());
  json::object out;
  EXPECT_FALSE(fresh->ParamsToJson(out));
  EXPECT_TRUE(out.empty());
  // Operations that read the record see it as empty instead of failing.
  EXPECT_TRUE(fresh->FetchStatus().has_value());
  fresh->HideConfidentialData();
  (void)fresh->DeviceEventConfiguration();
  (void)fresh->GetInternalAddrWithoutID();
}

// Copy must return the most derived class, because typeid on dereferenced polymorphic objects
// compares dynamic types.
TEST_P(EveryQ5Kind, CopyIsTheSameKindWithSeparateRecords) {
  auto device = Stored(GetParam());
  auto copy = device->Copy();
  EXPECT_EQ(copy->Type(), GetParam().type);
  EXPECT_EQ(typeid(*copy), typeid(*device));
  EXPECT_TRUE(copy->Compare(*device));
  EXPECT_TRUE(device->Compare(*copy));
  // Whether a kind is an ActionDevice must hold for its copy as well.
  EXPECT_EQ(dynamic_cast<types::ActionDevice*>(copy.get()) != nullptr,
            dynamic_cast<types::ActionDevice*>(device.get()) != nullptr);

  // Changing the copy's description and hiding its password shows that Copy duplicates both the
  // base record and the parameter record. Sharing either one would change the original as well.
  copy->GetBaseDevice().Description = "changed";
  copy->HideConfidentialData();
  EXPECT_EQ(device->GetBaseDevice().Description, "");
  EXPECT_EQ(json::serialize(ParamsJson(*device)), GetParam().params_json);
  EXPECT_EQ(ParamsJson(*copy).at("password"), "");
}

TEST_P(EveryQ5Kind, DescribesItsEquipmentWithoutThePassword) {
  auto device = Stored(GetParam());
  EXPECT_EQ(device->DeviceEventConfiguration(), GetParam().event);
  EXPECT_EQ(device->GetInternalAddrWithoutID(), GetParam().internal_addr);

  bool has_addr = false;
  // Fields is the displayed listing. No entry may be keyed password or contain the password text,
  // yet the addr entry must be present.
  for (const auto& field : device->Fields()) {
    EXPECT_NE(field.key, "password");
    EXPECT_EQ(field.value.find("s3cret"), std::string::npos) << field.key;
    has_addr = has_addr || (field.key == "addr" && field.value == "http://10.1.1.1:8080");
  }
  EXPECT_TRUE(has_addr);
}

// The name generator uses the type string, so each instance is named after its kind and a failure
// points straight at the kind that broke.
INSTANTIATE_TEST_SUITE_P(Kinds, EveryQ5Kind, ::testing::ValuesIn(AllKinds()),
                         [](const auto& info) { return info.param.type; });

// Both orders of each differing pair are listed, so Compare must agree in either direction. Model
// variants with identical records differ, and so do a changed circle id, port id or controller
// address. A controller whose only change is the password still compares equal.
TEST(Q5KindCompare, SameModelKindAndSameEquipmentOnly) {
  auto make = [](std::string_view type, std::any params) { return Make(type, 1, params); };
  cd::DeviceParams other_circle = kCircleDevice;
  other_circle.Q5CircleID = "3";
  port::DeviceParams other_port = kPort;
  other_port.PortID = 2;
  q5::VelmarQ5Params other_addr = kController;
  other_addr.RawAddr = "http://10.1.1.2:8080";
  q5::VelmarQ5Params other_password = kController;
  other_password.Password = "other";

  struct Case {
    types::DevicePtr a;
    types::DevicePtr b;
    bool equal;
  };
  const std::vector<Case> cases{
      {make("q5_circle_device_p25", kCircleDevice), make("q5_circle_device_p25", kCircleDevice),
       true},
      {make("q5_circle_device_p25", kCircleDevice), make("q5_circle_device_p15", kCircleDevice),
       false},
      {make("q5_circle_device_p15", kCircleDevice), make("q5_circle_device_p25", kCircleDevice),
       false},
      {make("q5_circle_device", kCircleDevice), make("q5_circle_device_gx", kCircleDevice), false},
      {make("q5_circle_device_gx", kCircleDevice), make("q5_circle_device_gx", other_circle),
       false},
      {make("q5_gx_port", kPort), make("q5_gx_port", kPort), true},
      {make("q5_gx_port", kPort), make("q5_device_port", kPort), false},
      {make("q5_device_port", kPort), make("q5_gx_port", kPort), false},
      {make("q5_t12_port", kPort), make("q5_t12_port", other_port), false},
      {make("q5", kController), make("q5", other_password), true},
      {make("q5", kController), make("q5", other_addr), false},
      {make("q5_circle", kCircle), make("q5_circle", kCircle), true},
      {make("q5_circle", kCircle), make("q5_circle_device", kCircleDevice), false},
  };
  // The index tells which row failed, since the same type pairs appear in several rows.
  for (size_t i = 0; i < cases.size(); ++i) {
    EXPECT_EQ(cases[i].a->Compare(*cases[i].b), cases[i].equal)
        << "case " << i << ": " << cases[i].a->Type() << " vs " << cases[i].b->Type();
  }
}

TEST(Q5KindSettings, ControllerHandsItsSettingsDownTheTree) {
  // Build a controller with id 7 and a 9 s timeout. Its UpdateDeviceParams returns its own
  // address, credentials and timeout whatever it is passed, so settings always flow from the top
  // of the tree.
  auto controller = Make("q5", 7, kController);
  controller->GetBaseDevice().ConnectionTimeout = std::chrono::seconds(9);
  const types::InheritedParams expected{{"addr", std::string("http://10.1.1.1:8080")},
                                        {"username", std::string("op")},
                                        {"password", std::string("s3cret")},
                                        {"connection_timeout", Duration(std::chrono::seconds(9))}};
  EXPECT_EQ(controller->UpdateDeviceParams(std::nullopt), expected);
  // Even an incoming map with a different addr yields the controller's own values.
  EXPECT_EQ(controller->UpdateDeviceParams(types::InheritedParams{{"addr", std::string("x")}}),
            expected);

  for (std::string_view type : {"q5_circle", "q5_circle_device_t11", "q5_gx_port"}) {
    auto device = NewDeviceByType(type);
    // Each lower kind starts with a stale address and user. After the update its document and
    // timeout match the controller's, and it returns the map unchanged for its own sub-devices.
    ASSERT_TRUE(device->SetParamsFromBytes(R"({"addr": "old", "username": "u"})"));
    EXPECT_EQ(device->UpdateDeviceParams(expected), expected);
    json::value doc = ParamsJson(*device);
    EXPECT_EQ(doc.at("addr"), "http://10.1.1.1:8080") << type;
    EXPECT_EQ(doc.at("password"), "s3cret") << type;
    EXPECT_EQ(device->GetBaseDevice().ConnectionTimeout, std::chrono::seconds(9)) << type;

    // Keys of another type, and keys that are absent, leave their fields alone.
    const types::InheritedParams odd{{"addr", Duration(std::chrono::seconds(1))},
                                     {"connection_timeout", std::string("2s")}};
    EXPECT_EQ(device->UpdateDeviceParams(odd), odd);
    EXPECT_EQ(ParamsJson(*device).at("addr"), "http://10.1.1.1:8080") << type;
    EXPECT_EQ(ParamsJson(*device).at("username"), "op") << type;
    EXPECT_EQ(device->GetBaseDevice().ConnectionTimeout, std::chrono::seconds(9)) << type;
  }
}

TEST(Q5KindDocument, GXPortShowsItsChannelUseWithoutStoringIt) {
  // The channel use "relay" lives on the GX port wrapper, not in the port record. So ParamsToJson
  // leaves it out, DeviceToJson adds it next to the record fields, and Copy carries it over.
  port::Q5GXPort gx(std::make_shared<port::Device>(types::BaseDevice{.ID = 3}, kPort), "relay");
  json::object params;
  ASSERT_TRUE(gx.ParamsToJson(params));
  EXPECT_FALSE(params.contains("gx_device_type"));
  json::object doc = types::DeviceToJson(gx);
  EXPECT_EQ(doc.at("gx_device_type"), "relay");
  EXPECT_EQ(doc.at("port_id"), 1);
  EXPECT_EQ(std::dynamic_pointer_cast<port::Q5GXPort>(gx.Copy())->GXDeviceType(), "relay");
}

}  // namespace
}  // namespace norvane::devices::kinds_test
