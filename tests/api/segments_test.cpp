// Segments through the API processor: what each caller sees of them and their members, and
// edits that either apply whole or change nothing.

#include "api/segments_plans_base.hpp"

namespace norvane::api {
namespace {

using testing::Outcome;
using testing::SessionOf;

class SegmentsTest : public testing::SegmentsPlansTest {
 public:
  // The ids are sorted so the comparisons below ignore the order in which devices come back.
  static std::vector<int64_t> IDs(const types::DevicesList& devices) {
    std::vector<int64_t> ids;
    for (const auto& d : devices) ids.push_back(d->DeviceID());
    return Sorted(ids);
  }
};

// Each case reads a segment through the API under one session. The administrator sees all its
// members, an operator sees only the members in its device list, and an empty device list shows no
// members. A segment outside the operator's segment list is ErrForbidden, and an unknown id is
// segment_not_found.
TEST_F(SegmentsTest, ReadShowsOnlyMembersTheCallerMaySee) {
  const auto t = StoreTree("read");
  const std::vector<int64_t> members{t.p1->DeviceID(), t.p3->DeviceID(), t.controller->DeviceID()};
  const int64_t hall = StoreSegment("Hall", members);
  const int64_t yard = StoreSegment("Yard", {t.p2->DeviceID()});

  struct Case {
    std::string_view name;
    types::Session session;
    int64_t id;
    std::string outcome;
    std::vector<int64_t> devices;
  };
  const std::vector<Case> cases{
      {"admin_sees_all", admin_, hall, "ok", Sorted(members)},
      {"operator_sees_allowed_member",
       SessionOf("operator", {t.p1->DeviceID()}, {hall}),
       hall,
       "ok",
       {t.p1->DeviceID()}},
      {"operator_without_devices", SessionOf("operator", {}, {hall}), hall, "ok", {}},
      {"segment_outside_the_list", SessionOf("operator", {t.p2->DeviceID()}, {hall}), yard,
       "forbidden"},
      {"missing_segment", admin_, yard + 1000, "segment_not_found"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto segment = api_->GetSegment(c.session, c.id);
    ASSERT_EQ(Outcome(segment), c.outcome);
    if (!segment) {
      if (c.outcome == "forbidden") {
        EXPECT_EQ(segment.error(), ErrForbidden);
      }
      continue;
    }
    // Devices is cut to what the caller may see, while DeviceIDs still lists every member, and no
    // device password appears in the JSON.
    EXPECT_EQ(IDs(segment->Devices), c.devices);
    // Membership is shown whole; only the device records are cut.
    EXPECT_EQ(Sorted(segment->DeviceIDs), Sorted(members));
    EXPECT_EQ(Json(*segment).find(R"("password":"p")"), std::string::npos) << Json(*segment);
  }
  // The cached record is not the one that was filled.
  auto cached = cache_->SegmentsStorage().GetSegment(hall);
  ASSERT_TRUE(cached && *cached);
  EXPECT_TRUE((*cached)->Devices.empty());
}

// An operator allowed only "Hall" and p1 gets exactly one segment with p1 as its only device. The
// administrator gets both segments, sorted by id.
TEST_F(SegmentsTest, ListOmitsSegmentsOutsideTheAllowedList) {
  const auto t = StoreTree("list");
  const int64_t hall = StoreSegment("Hall", {t.p1->DeviceID()});
  const int64_t yard = StoreSegment("Yard", {t.p2->DeviceID()});

  auto listed = api_->GetSegments(SessionOf("operator", {t.p1->DeviceID()}, {hall}));
  ASSERT_TRUE(listed) << listed.error()->Error();
  ASSERT_EQ(listed->size(), 1u);
  EXPECT_EQ(listed->front().ID, hall);
  EXPECT_EQ(IDs(listed->front().Devices), std::vector<int64_t>{t.p1->DeviceID()});

  auto all = api_->GetSegments(admin_);
  ASSERT_TRUE(all) << all.error()->Error();
  std::vector<int64_t> ids;
  for (const auto& s : *all) ids.push_back(s.ID);
  EXPECT_TRUE(std::ranges::is_sorted(ids));
  EXPECT_NE(std::ranges::find(ids, hall), ids.end());
  EXPECT_NE(std::ranges::find(ids, yard), ids.end());
}

// p1 is put in alarm first, so a new segment holding p1 must report "alarm" and store it in
// last_state. The update then renames the segment and replaces p2 with p3.
TEST_F(SegmentsTest, PutStoresMembersAndRecomputesTheState) {
  const auto t = StoreTree("put");
  const int64_t p1 = t.p1->DeviceID(), p2 = t.p2->DeviceID(), p3 = t.p3->DeviceID();
  ASSERT_TRUE(db_->DeviceStorage().UpdateDeviceState(p1, types::State("alarm"), ""));

  auto created = api_->PutSegment(admin_, {.Name = "Dock", .DeviceIDs = {p1, p2}});
  ASSERT_TRUE(created) << created.error()->Error();
  EXPECT_GT(created->ID, 0);
  EXPECT_EQ(Sorted(created->DeviceIDs), Sorted({p1, p2}));
  EXPECT_EQ(IDs(created->Devices), Sorted({p1, p2}));
  EXPECT_EQ(created->State, "alarm");
  EXPECT_EQ(database_->Scalar("SELECT last_state FROM segments WHERE id = $1",
                              {std::to_string(created->ID)}),
            "alarm");

  auto updated =
      api_->PutSegment(admin_, {.ID = created->ID, .Name = "Dock 2", .DeviceIDs = {p1, p3}});
  ASSERT_TRUE(updated) << updated.error()->Error();
  EXPECT_EQ(updated->Name, "Dock 2");
  EXPECT_EQ(Sorted(updated->DeviceIDs), Sorted({p1, p3}));
}

// Whether an existing segment is updated or a new one created, a member id with no device must
// fail as device_not_found. The existing segment must keep its name and members, and no "Ghost"
// row may be written.
TEST_F(SegmentsTest, PutWithAMissingDeviceChangesNothing) {
  const auto t = StoreTree("missing");
  const int64_t p1 = t.p1->DeviceID(), p3 = t.p3->DeviceID();
  const int64_t dock = StoreSegment("Dock", {p1, p3});
  constexpr int64_t kNoDevice = 987654321;

  struct Case {
    std::string_view name;
    types::Segment segment;
  };
  const std::vector<Case> cases{
      {"existing", {.ID = dock, .Name = "Renamed", .DeviceIDs = {p1, kNoDevice}}},
      {"new", {.Name = "Ghost", .DeviceIDs = {kNoDevice}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto put = api_->PutSegment(admin_, c.segment);
    EXPECT_EQ(Outcome(put), "device_not_found");
  }
  auto stored = db_->SegmentsStorage().GetSegment(dock);
  ASSERT_TRUE(stored && *stored);
  EXPECT_EQ((*stored)->Name, "Dock");
  EXPECT_EQ(Sorted((*stored)->DeviceIDs), Sorted({p1, p3}));
  EXPECT_EQ(database_->Scalar("SELECT count(*) FROM segments WHERE segment_name = 'Ghost'"), "0");
}

// The three objects are written straight through PlansStorage with the same target number.
// Removing the segment must remove only the object of type "segment".
TEST_F(SegmentsTest, RemoveTakesTheSegmentsPlanObjectsWithIt) {
  const int64_t gone = StoreSegment("Gone", {});
  types::Plan plan{.Name = "Floor"};
  ASSERT_TRUE(db_->PlansStorage().PutPlan(plan));
  // Objects of other types that carry the same number are not the segment's.
  for (auto object : {Object("segment", gone, "segment"), Object("device", gone, "device"),
                      Object("teleport", gone, "teleport")}) {
    ASSERT_TRUE(db_->PlansStorage().PutPlanObject(object, plan.ID));
  }

  ASSERT_TRUE(api_->RemoveSegment(gone));
  EXPECT_EQ(Outcome(api_->GetSegment(admin_, gone)), "segment_not_found");
  EXPECT_EQ(StoredObjectNames(plan.ID), (std::vector<std::string>{"device", "teleport"}));
}

}  // namespace
}  // namespace norvane::api
