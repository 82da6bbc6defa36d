/*
 * Checks the device state vocabulary and the helpers built on it. A State's text sets its
 * priority, whether it must be switched back by hand, whether it spreads down to subdevices and
 * its category. The selection functions use that priority to pick one message from a list. The map
 * helpers spread one message over a device tree and merge maps by id. The rest covers BaseDevice
 * helpers and the text and unwrapping of DeviceCheckError.
 */
#include "types/devices/state.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "types/devices/device.hpp"
#include "types/devices/device_check_error.hpp"
#include "types/testing/stub_device.hpp"

namespace norvane::types {
namespace {

struct StateCase {
  std::string state;
  int priority;
  bool manual;
  bool recursive;
  std::string_view category;
  friend void PrintTo(const StateCase& c, std::ostream* os) { *os << '"' << c.state << '"'; }
};

class StateRules : public ::testing::TestWithParam<StateCase> {};

// A lower priority number means a more important state; selection below relies on that order.
TEST_P(StateRules, FollowTheVocabulary) {
  const auto& c = GetParam();
  State s(c.state);
  EXPECT_EQ(s.Priority(), c.priority);
  EXPECT_EQ(s.MustBeManuallySwitched(), c.manual);
  EXPECT_EQ(s.RecursiveDown(), c.recursive);
  EXPECT_EQ(s.Category(), c.category);
}

// Matching is case sensitive: "ALARM" and the empty text fall into the unrecognised bucket with
// priority 1000. That bucket requires a manual switch and has category "message". "unknown" is a
// known state at 110, so it outranks any unrecognised text.
INSTANTIATE_TEST_SUITE_P(
    All, StateRules,
    ::testing::Values(StateCase{"missed", 0, false, true, "malfunction"},
                      StateCase{"device_unavailable", 0, false, true, "malfunction"},
                      StateCase{"block_opened", 1, true, false, "alarm"},
                      StateCase{"alarm", 2, true, false, "alarm"},
                      StateCase{"error", 3, true, true, "malfunction"},
                      StateCase{"alarms_disabled", 99, false, true, "message"},
                      StateCase{"normal", 100, false, false, "message"},
                      StateCase{"deactivated", 101, false, true, "message"},
                      StateCase{"service_mode", 102, false, true, "message"},
                      StateCase{"unknown", 110, false, false, "message"},
                      StateCase{"ALARM", 1000, true, false, "message"},
                      StateCase{"", 1000, true, false, "message"}),
    [](const auto& i) { return i.param.state.empty() ? std::string("empty") : i.param.state; });

StateMessage Msg(State s, std::string code = "", int64_t id = 0) {
  return StateMessage{id, std::move(s), "", std::move(code)};
}

struct SelectCase {
  std::string name;
  std::vector<StateMessage> list;
  State state;
  std::string code;
  friend void PrintTo(const SelectCase& c, std::ostream* os) { *os << c.name; }
};

class Selection : public ::testing::TestWithParam<SelectCase> {};

// The sort is stable: among equal priorities the earliest message wins and becomes front(). The
// second call gets the untouched parameter list, since only the local copy was sorted, and stamps
// the winner with the given device id.
TEST_P(Selection, PicksTheEarliestOfTheSmallestPriority) {
  auto list = GetParam().list;
  StateMessage winner = SelectDeviceStateByStateMessage(list);
  EXPECT_EQ(winner.State, GetParam().state);
  EXPECT_EQ(winner.Code, GetParam().code);
  EXPECT_EQ(list.front(), winner) << "the list is sorted in place";

  StateMessage named = SelectDeviceStateMessageFromSlice(42, GetParam().list);
  EXPECT_EQ(named.DeviceID, 42);
  EXPECT_EQ(named.State, GetParam().state);
  EXPECT_EQ(named.Code, GetParam().code);
}

// Worked order: missed (0) beats alarm (2) beats normal (100), and alarms_disabled (99) beats
// normal. device_unavailable and missed tie at 0, so input order decides. unknown (110) beats
// unrecognised texts (1000) but loses to service_mode (102).
INSTANTIATE_TEST_SUITE_P(
    Lists, Selection,
    ::testing::Values(
        SelectCase{"missed_beats_alarm_and_normal",
                   {Msg("normal", "n"), Msg("alarm", "a"), Msg("missed", "m")},
                   "missed",
                   "m"},
        SelectCase{"alarms_disabled_beats_normal",
                   {Msg("normal", "n"), Msg("alarms_disabled", "d")},
                   "alarms_disabled",
                   "d"},
        SelectCase{"unavailable_first_wins_tie",
                   {Msg("device_unavailable", "u"), Msg("missed", "m")},
                   "device_unavailable",
                   "u"},
        SelectCase{"missed_first_wins_tie",
                   {Msg("missed", "m"), Msg("device_unavailable", "u")},
                   "missed",
                   "m"},
        SelectCase{"equal_states_keep_order",
                   {Msg("normal", "second_best"), Msg("alarm", "first"), Msg("alarm", "second")},
                   "alarm",
                   "first"},
        SelectCase{"unknown_beats_only_foreign_texts",
                   {Msg("bogus", "b"), Msg("unknown", "u"), Msg("other", "o")},
                   "unknown",
                   "u"},
        SelectCase{"foreign_texts_tie_in_order", {Msg("zzz", "z"), Msg("aaa", "a")}, "zzz", "z"},
        SelectCase{"unknown_loses_to_service_mode",
                   {Msg("unknown", "u"), Msg("service_mode", "s")},
                   "service_mode",
                   "s"}),
    [](const auto& i) { return i.param.name; });

// The two functions use different empty-list defaults. The first yields device id 0, an empty
// description and code "unknown_state". The second yields the given id, description "unknown
// state" and code "state_unknown".
TEST(Selection, EmptyListsGiveUnknownWithTheirOwnCodes) {
  std::vector<StateMessage> empty;
  EXPECT_EQ(SelectDeviceStateByStateMessage(empty),
            (StateMessage{0, "unknown", "", "unknown_state"}));
  EXPECT_EQ(SelectDeviceStateMessageFromSlice(7, {}),
            (StateMessage{7, "unknown", "unknown state", "state_unknown"}));
}

// Tree 1 → {2 → {4}, 3} gives four entries keyed by id. The root keeps the message exactly as
// passed, including its DeviceID of 99, while each descendant gets a copy carrying its own id.
TEST(StateMap, FillCoversTheWholeTreeWithOwnIds) {
  using testing::StubDevice;
  auto leaf = std::make_shared<StubDevice>(4);
  auto tree =
      StubDevice::WithSubs(1, {StubDevice::WithSubs(2, {leaf}), std::make_shared<StubDevice>(3)});
  StateMessage message{99, "error", "boom", "device_check_error"};

  StateMap map = FillStateMapForAllDevice(*tree, message);

  ASSERT_EQ(map.size(), 4u);
  EXPECT_EQ(map.at(1), message) << "the device itself keeps the message as given";
  for (int64_t id : {2, 3, 4}) {
    EXPECT_EQ(map.at(id), (StateMessage{id, "error", "boom", "device_check_error"}));
  }
  EXPECT_EQ(FillStateMapForAllDevice(*leaf, message).size(), 1u);
}

// Appending overwrites entries whose id already exists (1), adds new ids (3) and leaves others (2)
// untouched.
TEST(StateMap, AppendReplacesEntriesWithTheSameId) {
  StateMap target{{1, Msg("normal", "old", 1)}, {2, Msg("normal", "keep", 2)}};
  AppendDevicesCheckMap(target, {{1, Msg("alarm", "new", 1)}, {3, Msg("error", "added", 3)}});
  EXPECT_EQ(target.size(), 3u);
  EXPECT_EQ(target.at(1).Code, "new");
  EXPECT_EQ(target.at(2).Code, "keep");
  EXPECT_EQ(target.at(3).Code, "added");
}

// Only a positive parent id makes a subdevice; zero and negative ids both mean a top-level device.
TEST(BaseDevice, SubDeviceOnlyWithPositiveParent) {
  for (auto [parent, expected] : {std::pair{0L, false}, {-5L, false}, {3L, true}}) {
    BaseDevice d;
    d.ParentDeviceID = parent;
    EXPECT_EQ(d.IsSubDevice(), expected) << parent;
  }
}

// Copy yields an independent value, so editing it leaves the original unchanged. The base
// GetInternalAddrWithoutID returns the literal "unimplemented".
TEST(BaseDevice, CopyIsSeparateAndFieldsDescribeIt) {
  BaseDevice d{.ID = 5,
               .Description = "door",
               .Type = "icmp",
               .LastState = "alarm",
               .AlarmActive = true,
               .DeviceInternalAddr = "1.2"};
  BaseDevice copy = d.Copy();
  copy.Description = "changed";
  EXPECT_EQ(d.Description, "door");
  EXPECT_EQ(d.GetInternalAddrWithoutID(), "unimplemented");

  // Fields lists id, description, state, alarm, type and internal_addr in that order, with the
  // boolean written as "true".
  log::Fields f = d.Fields();
  std::vector<std::pair<std::string, std::string>> got;
  for (const auto& field : f) got.emplace_back(field.key, field.value);
  EXPECT_EQ(got, (std::vector<std::pair<std::string, std::string>>{{"id", "5"},
                                                                   {"description", "door"},
                                                                   {"state", "alarm"},
                                                                   {"alarm", "true"},
                                                                   {"type", "icmp"},
                                                                   {"internal_addr", "1.2"}}));
}

// Error text is "Type: <type>, error: <base message>", or just "Type: <type>" when no base error
// is given.
TEST(DeviceCheckError, TextAndFieldsWithAndWithoutBase) {
  DeviceCheckError with("device_unavailable", Error("100% packet loss"));
  EXPECT_EQ(with.Error(), "Type: device_unavailable, error: 100% packet loss");
  EXPECT_EQ(with.ErrorType(), "device_unavailable");
  ASSERT_TRUE(with.BaseError().has_value());
  EXPECT_EQ(with.BaseError()->Message(), "100% packet loss");

  DeviceCheckError without("icmp_unstable_connection", std::nullopt);
  EXPECT_EQ(without.Error(), "Type: icmp_unstable_connection");
  EXPECT_FALSE(without.BaseError().has_value());
}

// From finds the check error through one Wrap layer, and Is still sees the original base error
// through both layers. A plain error gives an empty optional.
TEST(DeviceCheckError, RecoveredFromAWrappedError) {
  Error base("timeout");
  Error wrapped = Error::Wrap("check", DeviceCheckError("device_unavailable", base).AsError());
  auto found = DeviceCheckError::From(wrapped);
  ASSERT_TRUE(found.has_value());
  EXPECT_EQ(found->ErrorType(), "device_unavailable");
  EXPECT_TRUE(found->BaseError()->Is(base));
  EXPECT_TRUE(wrapped.Is(base));
  EXPECT_FALSE(DeviceCheckError::From(Error("plain")).has_value());
}

}  // namespace
}  // namespace norvane::types
