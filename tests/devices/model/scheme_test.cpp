/*
 * Tests the controller scheme model: reading its JSON into Scheme, Circle, CircleDevice and Port,
 * and the Check methods that reduce each level to a code and a state. Parameterised cases give a
 * JSON fragment at one of four levels. RunCheck wraps device and circle fragments into a whole
 * scheme, so they pass through the same reader as real input, and then calls Check on the
 * addressed member. The cases fix the precedence at each level. At a port it is alarm, then off,
 * then fault, then cable break, then short circuit. At a device it is disabled, then missing, then
 * opened housing, then ports. Separate tests cover null skipping, refused input, map keys and time
 * parsing.
 */
#include "devices/q5/model/scheme.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <optional>
#include <vector>

namespace norvane::devices::q5::model {
namespace {

namespace st = types::states;

// Selects which parsed member RunCheck calls Check on, and how it wraps the case's JSON before
// parsing.
enum class Level { kPort, kDevice, kCircle, kScheme };

// The name becomes the gtest test name through the lambda at the end of the instantiation, so it
// must be unique and use only letters, digits and underscores.
struct CheckCase {
  std::string_view name;
  Level level;
  std::string_view json;
  /// Any of these is a correct answer; the examination order of members is not fixed.
  std::vector<CheckResult> accepted;
};

// Builds one expected answer, copying the code into an owned string so the CheckResult outlives
// the view.
CheckResult R(std::string_view code, const types::State& state) {
  return {std::string(code), state};
}

// A parse error is returned as the error, so the test stops on the reader's message instead of on
// at(). For example, the device fragment {"enabled":true} becomes
// {"circles":{"1":{"id":"1","devices":{"5":{"enabled":true}}}}}, and the answer is Check of device
// "5" in circle "1".
Result<CheckResult> RunCheck(Level level, std::string_view json) {
  // Captures json by reference and is only called inside this function. The prefix and suffix must
  // balance the braces: the device suffix closes four objects, the circle suffix two.
  auto wrap = [&](std::string_view prefix, std::string_view suffix) {
    return std::string(prefix) + std::string(json) + std::string(suffix);
  };
  // Declared before the switch because a case label may not jump past an initialised declaration.
  // The port case needs its own braces for the same reason.
  Result<Scheme> scheme;
  switch (level) {
    case Level::kPort: {
      auto port = ParsePort(json);
      if (!port) return std::unexpected(port.error());
      return port->Check();
    }
    case Level::kDevice:
      scheme = ParseScheme(wrap(R"({"circles":{"1":{"id":"1","devices":{"5":)", "}}}}"));
      if (!scheme) return std::unexpected(scheme.error());
      // at() throws if a key is absent. The wrapper always supplies circle "1" and device "5", so
      // this throws only if the reader drops a non-null fragment.
      return scheme->Circles.at("1").Devices.at("5").Check();
    case Level::kCircle:
      scheme = ParseScheme(wrap(R"({"circles":{"1":)", "}}"));
      if (!scheme) return std::unexpected(scheme.error());
      return scheme->Circles.at("1").Check();
    case Level::kScheme:
      scheme = ParseScheme(json);
      if (!scheme) return std::unexpected(scheme.error());
      return scheme->Check();
  }
  // Every enumerator returns above, so this is reached only for a value outside the enum.
  return Fail("unreachable");
}

class SchemeCheck : public ::testing::TestWithParam<CheckCase> {};

// The check must succeed first, then equal one of the accepted answers. On a mismatch the message
// prints the code and state actually returned.
TEST_P(SchemeCheck, Decides) {
  const CheckCase& c = GetParam();
  auto result = RunCheck(c.level, c.json);
  ASSERT_TRUE(result) << result.error().Message();
  // Compares with CheckResult's operator==, so both the code and the state must match.
  EXPECT_TRUE(std::find(c.accepted.begin(), c.accepted.end(), *result) != c.accepted.end())
      << "got (" << result->Code << ", " << result->State.str() << ")";
}

constexpr std::string_view kNormalDevice = R"({"enabled":true,"ports":{"0":{"id":0}}})";

// The names carry the rules. port_fault_beats_break expects the fault code with the alarm state,
// so fault, break and short share one state and differ only by code. A missing_at at the zero
// instant, written with or without an offset, counts as not missing, while one second later counts
// as missing. A disabled device or circle is left out, so one normal member plus a disabled one
// gives normal, and nothing left gives deactivated. circle_alarm_or_missing accepts two answers
// because the order in which members are examined is not fixed.
INSTANTIATE_TEST_SUITE_P(
    Rules, SchemeCheck,
    ::testing::Values(
        CheckCase{"port_quiet", Level::kPort, R"({"id":3})", {R(codes::kNormalState, st::kNormal)}},
        CheckCase{"port_alarm_beats_off",
                  Level::kPort,
                  R"({"alarm":true,"off":true})",
                  {R(codes::kDeviceAlarm, st::kAlarm)}},
        CheckCase{"port_off_beats_fault",
                  Level::kPort,
                  R"({"off":true,"fault":true})",
                  {R(codes::kDeviceDeactivated, st::kDeactivated)}},
        CheckCase{"port_fault_beats_break",
                  Level::kPort,
                  R"({"fault":true,"cable_break":true})",
                  {R(codes::kDeviceFault, st::kAlarm)}},
        CheckCase{"port_break_beats_short",
                  Level::kPort,
                  R"({"cable_break":true,"short_circuit":true})",
                  {R(codes::kDeviceCableBreak, st::kAlarm)}},
        CheckCase{"port_short",
                  Level::kPort,
                  R"({"short_circuit":true,"rc_active":true})",
                  {R(codes::kDeviceShortCircuit, st::kAlarm)}},
        CheckCase{"device_disabled_beats_missing",
                  Level::kDevice,
                  R"({"enabled":false,"missing_at":"2024-05-01T10:00:00Z"})",
                  {R(codes::kDeviceDeactivated, st::kDeactivated)}},
        CheckCase{"device_missing_beats_open_housing",
                  Level::kDevice,
                  R"({"enabled":true,"block_opening":true,"missing_at":"2024-05-01T10:00:00Z"})",
                  {R(codes::kDeviceNotFound, st::kMissed)}},
        CheckCase{"device_open_housing_beats_ports",
                  Level::kDevice,
                  R"({"enabled":true,"block_opening":true,"ports":{"0":{"alarm":true}}})",
                  {R(codes::kDeviceBlockOpened, st::kBlockOpened)}},
        CheckCase{"device_port_in_alarm",
                  Level::kDevice,
                  R"({"enabled":true,"ports":{"0":{"id":0},"1":{"id":1,"fault":true}}})",
                  {R(codes::kDeviceFault, st::kAlarm)}},
        CheckCase{"device_ports_all_off",
                  Level::kDevice,
                  R"({"enabled":true,"ports":{"0":{"off":true},"1":{"off":true}}})",
                  {R(codes::kNormalState, st::kNormal)}},
        CheckCase{"device_without_ports",
                  Level::kDevice,
                  R"({"enabled":true,"ports":null})",
                  {R(codes::kNormalState, st::kNormal)}},
        CheckCase{"device_missing_zero_instant",
                  Level::kDevice,
                  R"({"enabled":true,"missing_at":"0001-01-01T00:00:00Z"})",
                  {R(codes::kNormalState, st::kNormal)}},
        CheckCase{"device_missing_zero_instant_with_offset",
                  Level::kDevice,
                  R"({"enabled":true,"missing_at":"0001-01-01T03:00:00+03:00"})",
                  {R(codes::kNormalState, st::kNormal)}},
        CheckCase{"device_missing_null",
                  Level::kDevice,
                  R"({"enabled":true,"missing_at":null})",
                  {R(codes::kNormalState, st::kNormal)}},
        CheckCase{"device_missing_one_second_after_zero",
                  Level::kDevice,
                  R"({"enabled":true,"missing_at":"0001-01-01T00:00:01Z"})",
                  {R(codes::kDeviceNotFound, st::kMissed)}},
        CheckCase{"circle_disabled",
                  Level::kCircle,
                  R"({"enabled":false,"devices":{"1":{"enabled":true,"block_opening":true}}})",
                  {R(codes::kDeviceDeactivated, st::kDeactivated)}},
        CheckCase{"circle_missing",
                  Level::kCircle,
                  R"({"enabled":true,"missing_at":"2024-05-01T10:00:00.5+02:00"})",
                  {R(codes::kDeviceNotFound, st::kMissed)}},
        CheckCase{"circle_normal_and_deactivated",
                  Level::kCircle,
                  R"({"enabled":true,"devices":{"1":{"enabled":true},"2":{"enabled":false}}})",
                  {R(codes::kNormalState, st::kNormal)}},
        CheckCase{"circle_only_deactivated",
                  Level::kCircle,
                  R"({"enabled":true,"devices":{"1":{"enabled":false}}})",
                  {R(codes::kDeviceDeactivated, st::kDeactivated)}},
        CheckCase{"circle_without_devices",
                  Level::kCircle,
                  R"({"enabled":true})",
                  {R(codes::kDeviceDeactivated, st::kDeactivated)}},
        CheckCase{"circle_alarm_or_missing",
                  Level::kCircle,
                  R"({"enabled":true,"devices":{
                      "1":{"enabled":true,"ports":{"0":{"alarm":true}}},
                      "2":{"enabled":true,"missing_at":"2024-05-01T10:00:00Z"},
                      "3":{"enabled":true}}})",
                  {R(codes::kDeviceAlarm, st::kAlarm), R(codes::kDeviceNotFound, st::kMissed)}},
        CheckCase{"circle_null_device_ignored",
                  Level::kCircle,
                  R"({"enabled":true,"devices":{"1":null,"2":{"enabled":true}}})",
                  {R(codes::kNormalState, st::kNormal)}},
        CheckCase{"scheme_circles_absent",
                  Level::kScheme,
                  R"({})",
                  {R(codes::kDeviceDeactivated, st::kDeactivated)}},
        CheckCase{"scheme_circles_null",
                  Level::kScheme,
                  R"({"circles":null})",
                  {R(codes::kDeviceDeactivated, st::kDeactivated)}},
        CheckCase{"scheme_circles_empty",
                  Level::kScheme,
                  R"({"circles":{}})",
                  {R(codes::kDeviceDeactivated, st::kDeactivated)}},
        CheckCase{"scheme_normal_and_disabled",
                  Level::kScheme,
                  R"({"circles":{"1":{"enabled":true,"devices":{"1":{"enabled":true}}},
                                 "2":{"enabled":false}}})",
                  {R(codes::kNormalState, st::kNormal)}},
        CheckCase{"scheme_missing_circle_decides",
                  Level::kScheme,
                  R"({"circles":{"1":{"enabled":true,"devices":{"1":{"enabled":true}}},
                                 "2":{"enabled":true,"missing_at":"2024-05-01T10:00:00Z"}}})",
                  {R(codes::kDeviceNotFound, st::kMissed)}},
        CheckCase{"scheme_port_alarm_rises",
                  Level::kScheme,
                  R"({"circles":{"1":{"enabled":true,"devices":{"7":{"enabled":true,
                       "ports":{"2":{"id":2,"short_circuit":true}}}}}}})",
                  {R(codes::kDeviceShortCircuit, st::kAlarm)}}),
    [](const auto& info) { return std::string(info.param.name); });

// Null entries are dropped, so c2 and port "1" leave one circle and one port. Unknown keys such as
// "extra" are ignored, and a null block_opening reads as false.
TEST(SchemeParse, ReadsEveryRecordAndSkipsNulls) {
  auto scheme = ParseScheme(R"({
    "circles": {
      "c1": {"id": "c1", "type": "loop", "description": "Hall", "tag": "t", "active": true,
             "broken": false, "enabled": true, "status": "devices finding", "extra": [1, 2],
             "missing_at": null,
             "devices": {
               "12": {"type": "Velmar-GX", "description": "Gate", "enabled": true,
                      "block_opening": null, "active": true,
                      "ports": {"0": {"id": 0, "alarm": true, "signals": "ON",
                                      "description": "Relay 1"},
                                "1": null},
                      "options": {"api_version": "2", "device_id": 12,
                                  "timestamp": "2024-01-02T03:04:05.123456789Z",
                                  "ports": [{"channel_configuration": 3}, null,
                                            {"channel_configuration": null}]}}
             }},
      "c2": null
    }})");
  ASSERT_TRUE(scheme) << scheme.error().Message();
  ASSERT_EQ(scheme->Circles.size(), 1u);
  const Circle& circle = scheme->Circles.at("c1");
  EXPECT_EQ(circle.Description, "Hall");
  EXPECT_EQ(circle.Status, "devices finding");
  EXPECT_FALSE(circle.IsMissing());
  const CircleDevice& device = circle.Devices.at("12");
  EXPECT_EQ(device.Type, "Velmar-GX");
  EXPECT_FALSE(device.BlockOpening);
  ASSERT_EQ(device.Ports.size(), 1u);
  // Fields not named keep their defaults. The port has no active key, so Active must stay false.
  EXPECT_EQ(
      device.Ports.at("0"),
      (Port{.Active = false, .Alarm = true, .ID = 0, .Description = "Relay 1", .Signals = "ON"}));
  // Options is present only because the device has an options object. Its ports array keeps each
  // slot, so a null slot stays an empty optional, and a null channel_configuration reads as 0.
  ASSERT_TRUE(device.Options);
  EXPECT_EQ(device.Options->DeviceID, 12);
  // The reader must keep all nine fractional digits of the timestamp.
  EXPECT_EQ(device.Options->Timestamp.Nanos, 123456789);
  ASSERT_EQ(device.Options->Ports.size(), 3u);
  EXPECT_EQ(device.Options->Ports[0], DeviceConfigurationPortParams{3});
  EXPECT_FALSE(device.Options->Ports[1]);
  EXPECT_EQ(device.Options->Ports[2], DeviceConfigurationPortParams{0});
}

// Refused inputs, in order: truncated JSON, circles as an array, a string where a boolean belongs,
// a fractional id, an oversized id, unreadable time text, options ports as an object instead of an
// array, and a top-level string.
TEST(SchemeParse, RefusesMalformedInput) {
  for (
      std::string_view text : {
          R"({"circles": [)",
          R"({"circles": []})",
          R"({"circles": {"1": {"enabled": "yes"}}})",
          R"({"circles": {"1": {"devices": {"2": {"ports": {"0": {"id": 1.5}}}}}}})",
          R"({"circles": {"1": {"devices": {"2": {"ports": {"0": {"id": 18446744073709551615}}}}}}})",
          R"({"circles": {"1": {"missing_at": "yesterday"}}})",
          R"({"circles": {"1": {"devices": {"2": {"options": {"ports": {}}}}}}})",
          R"("scheme")",
      }) {
    EXPECT_FALSE(ParseScheme(text)) << text;
  }
}

// Only canonical decimal text is accepted: an optional minus sign, no plus sign, no leading zeros,
// no "-0", no spaces and no hex prefix. The range is inclusive of both int64 limits, and one past
// the maximum gives the out-of-range message instead of the syntax one.
TEST(SchemeMapKey, IsTheDecimalTextOfANumberOnly) {
  struct Case {
    std::string_view key;
    std::optional<int64_t> number;  // none: refused with `error`
    std::string_view error;
  };
  const Case cases[] = {
      {"5", 5, ""},
      {"0", 0, ""},
      {"-21", -21, ""},
      {"9223372036854775807", INT64_MAX, ""},
      {"-9223372036854775808", INT64_MIN, ""},
      {"+5", {}, "parsing \"+5\": invalid syntax"},
      {"05", {}, "parsing \"05\": invalid syntax"},
      {"-0", {}, "parsing \"-0\": invalid syntax"},
      {" 5", {}, "parsing \" 5\": invalid syntax"},
      {"5 ", {}, "parsing \"5 \": invalid syntax"},
      {"0x5", {}, "parsing \"0x5\": invalid syntax"},
      {"", {}, "parsing \"\": invalid syntax"},
      {"9223372036854775808", {}, "parsing \"9223372036854775808\": value out of range"},
  };
  for (const auto& c : cases) {
    auto number = ParseMapKey(c.key);
    // A case with a number expects success and that value. A case without one expects exactly its
    // error text.
    if (c.number) {
      ASSERT_TRUE(number) << c.key << ": " << number.error().Message();
      EXPECT_EQ(*number, *c.number) << c.key;
    } else {
      ASSERT_FALSE(number) << c.key;
      EXPECT_EQ(number.error().Message(), c.error);
    }
  }
}

// The offset is subtracted: one hour past midnight at +01:00 on the epoch day equals TimePoint{}.
// The late text with a negative offset lies beyond the largest time point, and the test expects
// the conversion to give TimePoint::max().
TEST(SchemeTime, ZeroAndRange) {
  auto zero = ParseTime("0001-01-01T00:00:00Z");
  ASSERT_TRUE(zero);
  EXPECT_TRUE(zero->IsZero());
  auto late = ParseTime("9999-12-31T23:59:59.999999999-01:00");
  ASSERT_TRUE(late);
  EXPECT_EQ(late->ToTimePoint(), TimePoint::max());
  auto epoch = ParseTime("1970-01-01T01:00:00+01:00");
  ASSERT_TRUE(epoch);
  EXPECT_EQ(epoch->ToTimePoint(), TimePoint{});
  // A day that does not exist in its month is refused, and so is a space instead of the T
  // separator.
  EXPECT_FALSE(ParseTime("2024-02-30T00:00:00Z"));
  EXPECT_FALSE(ParseTime("2024-01-01 00:00:00Z"));
}

}  // namespace
}  // namespace norvane::devices::q5::model
