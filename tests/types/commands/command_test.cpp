/*
 * Checks the command rule types end to end. A Condition looks up a device or segment state and
 * compares it, a Statement ANDs its conditions, an Expression ORs its statements, and the list of
 * expressions on a Command passes when any one expression passes. The tests also pin the text
 * form, the log fields and the object list built from those layers. They also cover the JSON form
 * of a whole command, including which misshapen inputs are rejected.
 */
#include "types/commands/command.hpp"

#include <gtest/gtest.h>

#include <boost/json.hpp>

#include "types/testing/fixed_zone.hpp"
#include "util/json.hpp"

namespace norvane::types {
namespace {

namespace bj = boost::json;
// Parses literal JSON for expected values; the result is dereferenced unchecked, so every text
// passed here must be valid JSON.
bj::value Doc(std::string_view text) {
  return *jsonio::Parse(text);
}

// Shorthand for a condition on object type "device"; Seg below does the same for "segment".
Condition Dev(int64_t id, std::string state) {
  return {"device", id, std::move(state)};
}
Condition Seg(int64_t id, std::string state) {
  return {"segment", id, std::move(state)};
}

// Device 3 is stored in capitals on purpose: the table shows stored device states are lowercased
// before comparing, so Dev(3, "alarm") passes.
const DeviceStates kDevices{{1, "alarm"}, {2, "normal"}, {3, "ALARM"}};
// Segment 11 is stored as "Alarm" to show that segment states, unlike device states, are compared
// exactly.
const SegmentStates kSegments{{10, "alarm"}, {11, "Alarm"}};

// PrintTo makes gtest print the case name instead of the raw struct bytes when a case fails.
struct ConditionCase {
  std::string name;
  Condition condition;
  bool pass;
  friend void PrintTo(const ConditionCase& c, std::ostream* os) { *os << c.name; }
};

class Conditions : public ::testing::TestWithParam<ConditionCase> {};

TEST_P(Conditions, Pass) {
  EXPECT_EQ(GetParam().condition.Pass(kDevices, kSegments), GetParam().pass);
}

// Ids missing from the maps compare as an empty state, so only an empty expected state passes for
// them. Only the condition's own text is left as given, so a capitalised expected device state
// never matches. Any object type other than device or segment fails.
INSTANTIATE_TEST_SUITE_P(
    Table, Conditions,
    ::testing::Values(ConditionCase{"device_match", Dev(1, "alarm"), true},
                      ConditionCase{"device_other_state", Dev(2, "alarm"), false},
                      ConditionCase{"device_capitals_never_pass", Dev(1, "ALARM"), false},
                      ConditionCase{"stored_device_state_lowered", Dev(3, "alarm"), true},
                      ConditionCase{"device_without_state_is_empty", Dev(99, ""), true},
                      ConditionCase{"device_without_state_not_unknown", Dev(99, "unknown"), false},
                      ConditionCase{"segment_exact", Seg(10, "alarm"), true},
                      ConditionCase{"segment_not_lowered", Seg(11, "alarm"), false},
                      ConditionCase{"segment_exact_capitals", Seg(11, "Alarm"), true},
                      ConditionCase{"segment_without_state_is_empty", Seg(12, ""), true},
                      ConditionCase{"device_id_not_in_segments", Seg(1, "alarm"), false},
                      ConditionCase{"plan_never_passes", {"plan", 1, "alarm"}, false},
                      ConditionCase{"empty_type_never_passes", {"", 99, ""}, false}),
    [](const auto& i) { return i.param.name; });

// Empty Statement passes and empty Expression fails, as an empty AND and an empty OR would. An
// empty expression list or a default Command fails too, so a command with no rules never fires.
TEST(Expressions, AndWithinStatementsOrAbove) {
  const Condition a = Dev(1, "alarm"), b = Dev(2, "normal"), c = Seg(10, "alarm");
  const Condition no = Dev(2, "alarm");

  EXPECT_TRUE(Statement{}.Pass(kDevices, kSegments));
  EXPECT_TRUE((Statement{a, b}.Pass(kDevices, kSegments)));
  EXPECT_FALSE((Statement{a, no}.Pass(kDevices, kSegments)));
  EXPECT_FALSE(Expression{}.Pass(kDevices, kSegments));
  EXPECT_TRUE((Expression{Statement{no}, Statement{}}.Pass(kDevices, kSegments)))
      << "an empty statement passes";
  EXPECT_FALSE(Expressions{}.Pass(kDevices, kSegments));
  EXPECT_FALSE(Command{}.Pass(kDevices, kSegments));

  // [[[A, B]], [[C]]] holds when A and B pass, or when C passes.
  auto holds = [&](Condition x, Condition y, Condition z) {
    Command cmd;
    cmd.Expressions = {Expression{Statement{x, y}}, Expression{Statement{z}}};
    return cmd.Pass(kDevices, kSegments);
  };
  // Worked cases: a and b both pass, so the first expression holds; next, "no" sinks the first
  // statement but c alone passes the second; last, both expressions fail.
  EXPECT_TRUE(holds(a, b, no));
  EXPECT_TRUE(holds(a, no, c));
  EXPECT_FALSE(holds(a, no, no));
}

// Condition text joins type, id and state with " and ". Each condition is wrapped as " (...)",
// statements are joined by " AND ", expressions by " OR ", and the top list by " && ". An empty
// list prints as the empty string and an empty part as " ()".
TEST(Expressions, TextForms) {
  const Condition c5 = Dev(5, "alarm");
  EXPECT_EQ(c5.String(), "object_type==device and object_id==5 and state==alarm");
  EXPECT_EQ(Expressions({Expression{Statement{c5}}}).String(),
            " ( (object_type==device and object_id==5 and state==alarm))");

  Statement two{c5, Seg(-2, "normal")};
  EXPECT_EQ(two.String(),
            " (object_type==device and object_id==5 and state==alarm) AND  "
            "(object_type==segment and object_id==-2 and state==normal)");
  Expression either{Statement{c5}, Statement{}};
  EXPECT_EQ(either.String(), " ( (object_type==device and object_id==5 and state==alarm)) OR  ()");
  EXPECT_EQ(Expressions({Expression{Statement{c5}}, Expression{}}).String(),
            " ( (object_type==device and object_id==5 and state==alarm)) && ");
  EXPECT_EQ(Expressions{}.String(), "");
}

// With no expressions only the "name" field is logged; once expressions exist a second field
// carries their String() text.
TEST(Command, LogFieldsAndObjects) {
  Command cmd{.Name = "relay on alarm"};
  ASSERT_EQ(cmd.LogFields().size(), 1u);
  EXPECT_EQ(cmd.LogFields()[0].key, "name");

  cmd.Expressions = {Expression{Statement{Dev(5, "alarm"), Seg(5, "alarm")}},
                     Expression{Statement{Dev(5, "error")}}};
  log::Fields f = cmd.LogFields();
  ASSERT_EQ(f.size(), 2u);
  EXPECT_EQ(f[1].key, "expressions");
  EXPECT_EQ(f[1].value, cmd.Expressions.String());
  // Objects lists each id and type pair once: device 5 appears in two conditions but is listed a
  // single time.
  EXPECT_EQ(cmd.Objects(), (std::vector<ObjectInfo>{{5, "device"}, {5, "segment"}}));
}

// The fixed zone makes local output predictable; the expected texts show UTC inputs written with a
// +02:00 offset.
class CommandJson : public testing::FixedZone {};

// Conditions are stored with the key "condition_state", not "state". The fractional .75 second
// survives writing and reading back.
TEST_F(CommandJson, RoundTripOfTheStoredDocument) {
  Command cmd{.ID = "0b3c7d9e-1a2b-4c3d-8e4f-5a6b7c8d9e0f",
              .Enabled = true,
              .Name = "siren",
              .Description = "segment alarm switches the siren",
              .Expressions = {Expression{Statement{Seg(3, "alarm"), Dev(8, "normal")}}},
              .Actions = {{.DeviceID = 8, .Action = "relay_on"}},
              .CreatedAt = *ParseRfc3339("2024-02-02T10:00:00Z"),
              .UpdatedAt = *ParseRfc3339("2024-02-02T10:00:00.75Z")};
  bj::value expected = Doc(R"({"id": "0b3c7d9e-1a2b-4c3d-8e4f-5a6b7c8d9e0f", "enabled": true,
    "name": "siren", "description": "segment alarm switches the siren",
    "expressions": [[[{"object_type": "segment", "object_id": 3, "condition_state": "alarm"},
                      {"object_type": "device", "object_id": 8, "condition_state": "normal"}]]],
    "actions": [{"device_id": 8, "action": "relay_on"}],
    "created_at": "2024-02-02T12:00:00+02:00", "updated_at": "2024-02-02T12:00:00.75+02:00"})");
  EXPECT_EQ(bj::value(ToJson(cmd)), expected);

  Command back;
  ASSERT_TRUE(FromJson(expected, back));
  EXPECT_EQ(back.ID, cmd.ID);
  EXPECT_EQ(back.Enabled, true);
  EXPECT_EQ(back.Expressions, cmd.Expressions);
  EXPECT_EQ(back.Actions, cmd.Actions);
  EXPECT_EQ(back.UpdatedAt, cmd.UpdatedAt);
}

// The expressions value must be an array of arrays of arrays of condition objects, each with a
// numeric object_id. Device ids in actions must be integers and "enabled" a boolean; any other
// shape makes FromJson fail.
TEST_F(CommandJson, MisshapenConditionsAreErrors) {
  for (std::string_view bad :
       {R"({"expressions": [{"object_type": "device"}]})",
        R"({"expressions": [[{"object_type": "device"}]]})", R"({"expressions": [[[["deeper"]]]]})",
        R"({"expressions": [[[{"object_id": "5"}]]]})", R"({"expressions": {}})",
        R"({"actions": [{"device_id": 1.5}]})", R"({"enabled": "yes"})"}) {
    Command ignored;
    EXPECT_FALSE(FromJson(Doc(bad), ignored)) << bad;
  }
  Command empty;
  // Empty inner arrays are still well formed: this input gives one expression holding one empty
  // statement, followed by one empty expression.
  ASSERT_TRUE(FromJson(Doc(R"({"expressions": [[[]], []]})"), empty));
  EXPECT_EQ(empty.Expressions, (Expressions{Expression{Statement{}}, Expression{}}));
}

}  // namespace
}  // namespace norvane::types
