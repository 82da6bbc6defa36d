/*
 * Checks how a Plan and its objects turn into JSON and back, with the local zone fixed at +02:00
 * so every time is written with that offset. ToJson writes null for a missing background, object
 * target or params. FromJson reads the same document back but leaves object targets empty, to be
 * filled from storage. LogFields lists background fields first when there is a background, then
 * id, name and the number of objects.
 */
#include "types/plans/plan.hpp"

#include <gtest/gtest.h>

#include <boost/json.hpp>

#include "types/devices/device_json.hpp"
#include "types/testing/fixed_zone.hpp"
#include "types/testing/stub_device.hpp"
#include "util/json.hpp"

namespace norvane::types {
namespace {

namespace bj = boost::json;
// Parses a literal test document; the dereference assumes the text is valid JSON.
bj::value Doc(std::string_view text) {
  return *jsonio::Parse(text);
}

// Keeps only the keys, so tests compare log field order without the values.
std::vector<std::string> Keys(const log::Fields& f) {
  std::vector<std::string> out;
  for (const auto& field : f) out.push_back(field.key);
  return out;
}

class PlanJson : public testing::FixedZone {};

TEST_F(PlanJson, PlanWithoutBackgroundAndATeleport) {
  Plan p{.ID = 4,
         .Name = "ground floor",
         .Description = "",
         .PlanObjects = {{.ID = 0,
                          .Name = "to first floor",
                          .Type = "teleport",
                          .ObjectID = 5,
                          .VisualType = "arrow",
                          .Params = std::make_shared<const bj::object>(
                              Doc(R"({"x": 10, "y": [1, 2], "label": {"size": 3}})").as_object()),
                          .Created = *ParseRfc3339("2024-01-01T00:00:00Z"),
                          .Updated = *ParseRfc3339("2024-01-01T00:00:00Z")}},
         .CreatedAt = *ParseRfc3339("2024-01-01T00:00:00Z"),
         .UpdatedAt = *ParseRfc3339("2024-01-02T00:00:00Z")};
  // Midnight UTC appears as 02:00 with a +02:00 offset because of FixedZone, and params come back
  // as the same nested object.
  bj::value expected = Doc(R"({"id": 4, "name": "ground floor", "description": "",
    "background": null,
    "objects": [{"id": 0, "name": "to first floor", "type": "teleport", "obj_id": 5,
                 "object": null, "visual_type": "arrow",
                 "params": {"x": 10, "y": [1, 2], "label": {"size": 3}},
                 "created_at": "2024-01-01T02:00:00+02:00",
                 "updated_at": "2024-01-01T02:00:00+02:00"}],
    "created_at": "2024-01-01T02:00:00+02:00", "updated_at": "2024-01-02T02:00:00+02:00"})");
  EXPECT_EQ(bj::value(ToJson(p)), expected);
  EXPECT_EQ(Keys(p.LogFields()), (std::vector<std::string>{"id", "name", "objects"}));
  // The objects field holds the count of plan objects, here 1.
  EXPECT_EQ(p.LogFields()[2].value, "1");

  Plan back;
  ASSERT_TRUE(FromJson(expected, back));
  EXPECT_FALSE(back.Background.has_value());
  ASSERT_EQ(back.PlanObjects.size(), 1u);
  // Writing the read-back plan yields the identical document, so a plan without targets survives a
  // round trip unchanged.
  EXPECT_EQ(bj::value(ToJson(back)), expected);
}

TEST_F(PlanJson, BackgroundAndObjectsThatPointSomewhere) {
  Plan p{.ID = 1,
         .Name = "yard",
         .Background = Background{.Filename = "aB3xYz.png",
                                  .OriginalFilename = "yard plan.png",
                                  .Width = 1920,
                                  .Height = 1080,
                                  .AddedAt = *ParseRfc3339("2024-03-03T03:03:03Z")}};
  // A device target is written through DeviceToJson, and a segment target as the segment's own
  // document.
  auto camera = std::make_shared<testing::StubDevice>(8, "10.0.0.8");
  p.PlanObjects.push_back({.Type = "device", .ObjectID = 8, .Object = camera});
  p.PlanObjects.push_back(
      {.Type = "segment", .ObjectID = 2, .Object = Segment{.ID = 2, .Name = "gate"}});

  bj::object doc = ToJson(p);
  EXPECT_EQ(doc.at("background"), Doc(R"({"filename": "aB3xYz.png",
    "original_name": "yard plan.png", "width": 1920, "height": 1080,
    "added_at": "2024-03-03T05:03:03+02:00"})"));
  const auto& objects = doc.at("objects").as_array();
  EXPECT_EQ(objects[0].at("object"), bj::value(DeviceToJson(*camera)));
  EXPECT_EQ(objects[1].at("object").at("name"), "gate");
  // No params were set for the segment object, so params is null.
  EXPECT_EQ(objects[1].at("params"), nullptr);

  EXPECT_EQ(Keys(p.LogFields()),
            (std::vector<std::string>{"filename", "added_at", "id", "name", "objects"}));
  EXPECT_EQ(Keys(p.PlanObjects[0].LogFields()),
            (std::vector<std::string>{"id", "type", "name", "object_id"}));

  Plan back;
  ASSERT_TRUE(FromJson(bj::value(doc), back));
  // The background round-trips whole, its time included.
  EXPECT_EQ(back.Background, p.Background);
  EXPECT_TRUE(std::holds_alternative<std::monostate>(back.PlanObjects[0].Object))
      << "targets are filled from storage, never from input";
}

TEST_F(PlanJson, BadInput) {
  // Each document breaks one type rule: params as an array, obj_id as text, objects as an object,
  // width as a floating-point number, and background as a string.
  for (std::string_view bad :
       {R"({"objects": [{"params": [1]}]})", R"({"objects": [{"obj_id": "5"}]})",
        R"({"objects": {}})", R"({"background": {"width": 1e3}})", R"({"background": "x"})"}) {
    Plan ignored;
    EXPECT_FALSE(FromJson(Doc(bad), ignored)) << bad;
  }
}

}  // namespace
}  // namespace norvane::types
