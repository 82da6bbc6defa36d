// Floor plans through the API processor: objects filled as each caller may see them, the update
// rule for objects, removal cascades and background uploads.

#include <map>
#include <regex>

#include "api/segments_plans_base.hpp"
#include "storage/db/db.hpp"
#include "support/images.hpp"

namespace norvane::api {
namespace {

using testing::Outcome;
using testing::SessionOf;
namespace ot = types::plan_object_types;

// Adds plan helpers to SegmentsPlansTest; every plan here is written through api_ as the
// administrator.
class PlansTest : public testing::SegmentsPlansTest {
 public:
  // Stores through the API as the administrator. On failure it records a test failure and returns
  // an empty Plan, so later checks fail instead of dereferencing a failed result.
  types::Plan Put(types::Plan plan) {
    auto stored = api_->PutPlan(admin_, std::move(plan));
    EXPECT_TRUE(stored) << stored.error()->Error();
    return stored ? *stored : types::Plan{};
  }

  // Keeps the order of PlanObjects, so comparisons against Names also check the order of the
  // objects.
  static std::vector<std::string> Names(const types::Plan& plan) {
    std::vector<std::string> names;
    for (const auto& o : plan.PlanObjects) names.push_back(o.Name);
    return names;
  }

  /// The tree as ids: "1(2(3(4)))".
  static std::string Shape(const types::DevicePtr& device) {
    // Recurses depth first: a device without sub-devices is just its id, and otherwise its id is
    // followed by its children in parentheses, separated by commas. For example, 1 with children 2
    // and 3, where 3 has child 4, gives "1(2,3(4))".
    std::string out = std::to_string(device->DeviceID());
    auto subs = device->GetSubDevices();
    if (subs.empty()) return out;
    out += "(";
    for (size_t i = 0; i < subs.size(); ++i) out += (i ? "," : "") + Shape(subs[i]);
    return out + ")";
  }
};

// The objects named "gone device" and "camera" cannot be filled, so the create returns only A and
// B. The update then sends A with its id and a new teleport, and leaves B out.
TEST_F(PlansTest, UpdateKeepsCreatesAndRemovesObjectsAsSent) {
  const auto t = StoreTree("update");
  auto created = Put({.Name = "Floor 1",
                      .PlanObjects = {Object(ot::kDevice, t.p1->DeviceID(), "A"),
                                      Object(ot::kDevice, t.p2->DeviceID(), "B"),
                                      Object(ot::kDevice, 987654321, "gone device"),
                                      Object("camera", 1, "unknown type")}});
  EXPECT_EQ(Names(created), (std::vector<std::string>{"A", "B"}));
  const int64_t a = created.PlanObjects.at(0).ID;

  // A keeps its id a, so it is updated in place; the teleport has id 0 and is created.
  auto updated = Put({.ID = created.ID,
                      .Name = "Floor 1b",
                      .PlanObjects = {Object(ot::kDevice, t.p1->DeviceID(), "A", a),
                                      Object(ot::kTeleport, created.ID, "T")}});
  EXPECT_EQ(updated.Name, "Floor 1b");
  EXPECT_EQ(Names(updated), (std::vector<std::string>{"A", "T"}));
  EXPECT_EQ(updated.PlanObjects.at(0).ID, a);
  // B was shown and not sent back: removed. What could not be shown stays.
  EXPECT_EQ(StoredObjectNames(created.ID),
            (std::vector<std::string>{"A", "T", "gone device", "unknown type"}));
}

// One plan is read under three sessions. The administrator sees every object but the unknown
// "camera" type. An operator allowed p1 and the "Seen" segment sees p1, the controller cut down to
// the path to p1, "seen" and the teleport. An operator with empty lists sees only the teleport.
TEST_F(PlansTest, ObjectsOutsideTheCallersListsAreLeftOut) {
  const auto t = StoreTree("view");
  const int64_t seen = StoreSegment("Seen", {t.p1->DeviceID()});
  const int64_t hidden = StoreSegment("Hidden", {t.p3->DeviceID()});
  auto plan = Put(
      {.Name = "Ground",
       .PlanObjects = {Object(ot::kDevice, t.p1->DeviceID(), "p1"),
                       Object(ot::kDevice, t.p3->DeviceID(), "p3"),
                       Object(ot::kDevice, t.controller->DeviceID(), "controller"),
                       Object(ot::kSegment, seen, "seen"), Object(ot::kSegment, hidden, "hidden"),
                       Object(ot::kTeleport, 1, "teleport"), Object("camera", 1, "camera")}});

  const std::string c = std::to_string(t.controller->DeviceID()),
                    circle = std::to_string(t.circle->DeviceID()),
                    first = std::to_string(t.first->DeviceID()),
                    p1 = std::to_string(t.p1->DeviceID());
  struct Case {
    std::string_view name;
    types::Session session;
    std::vector<std::string> objects;
    std::string controller_shape;
  };
  // The last case leaves controller_shape empty; that case sees no controller object, so the shape
  // is never compared.
  const std::vector<Case> cases{
      {"admin",
       admin_,
       {"p1", "p3", "controller", "seen", "hidden", "teleport"},
       Shape(t.controller)},
      {"operator",
       SessionOf("operator", {t.p1->DeviceID()}, {seen}),
       {"p1", "controller", "seen", "teleport"},
       c + "(" + circle + "(" + first + "(" + p1 + ")))"},
      {"operator_without_lists", SessionOf("operator"), {"teleport"}},
  };
  for (const auto& cs : cases) {
    SCOPED_TRACE(cs.name);
    auto got = api_->GetPlan(cs.session, plan.ID);
    ASSERT_TRUE(got) << got.error()->Error();
    EXPECT_EQ(Names(*got), cs.objects);
    // The controller's password is "p", as the cached copy checked below shows, and it must not
    // appear in the JSON sent to any caller.
    EXPECT_EQ(Json(*got).find(R"("password":"p")"), std::string::npos);
    for (const auto& o : got->PlanObjects) {
      if (o.Name == "controller") {
        EXPECT_EQ(Shape(std::get<types::DevicePtr>(o.Object)), cs.controller_shape);
      }
      if (o.Name == "teleport") {
        // A teleport carries no filled object, only the empty alternative.
        EXPECT_TRUE(std::holds_alternative<std::monostate>(o.Object));
      }
    }
    // GetPlans must filter this plan exactly as GetPlan does for the same session.
    auto listed = api_->GetPlans(cs.session);
    ASSERT_TRUE(listed) << listed.error()->Error();
    auto same = std::ranges::find(*listed, plan.ID, &types::Plan::ID);
    ASSERT_NE(same, listed->end());
    EXPECT_EQ(Names(*same), cs.objects);
  }
  // Pruning and blanking worked on copies: the cached controller is whole, with its password.
  auto cached = cache_->DeviceStorage().GetDevice(t.controller->DeviceID());
  ASSERT_TRUE(cached);
  EXPECT_EQ(Shape(*cached), Shape(t.controller));
  boost::json::object params;
  (*cached)->ParamsToJson(params);
  EXPECT_EQ(boost::json::serialize(params["password"]), R"("p")");
}

// A second DB is opened on the same database with a capturing logger, and an ApiProcessor is built
// on it with no cache in front. Four device objects and four segment objects all point at p1 and
// one segment, yet reading the plan must start get_device only once and get_segment_by_id only
// once.
TEST_F(PlansTest, ADeviceOrSegmentShownManyTimesIsReadOnce) {
  // Straight on the database, counting its statements: no cache hides repeated reads.
  auto db_log = std::make_shared<testing::CaptureSink>();
  auto db = storage::db::DB::New(database_->Options(), testing::CaptureLogger(db_log), "t", "t");
  ASSERT_TRUE(db) << db.error().Message();
  std::shared_ptr<storage::Storage> direct(std::move(*db));
  auto api = Make({}, nullptr, direct);

  const auto t = StoreTree("once");
  const int64_t segment = StoreSegment("Once", {t.p1->DeviceID()});
  std::vector<types::PlanObject> objects;
  for (int i = 0; i < 4; ++i) {
    objects.push_back(Object(ot::kDevice, t.p1->DeviceID(), "d" + std::to_string(i)));
    objects.push_back(Object(ot::kSegment, segment, "s" + std::to_string(i)));
  }
  auto one = Put({.Name = "One", .PlanObjects = objects});

  // The log is cleared after the setup writes, so only statements made by GetPlan are counted.
  db_log->Clear();
  auto got = api->GetPlan(admin_, one.ID);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->PlanObjects.size(), objects.size());
  // Counts the "Query begin" entries whose query field equals the given statement name.
  auto count = [&](std::string_view query) {
    size_t n = 0;
    for (const auto& e : db_log->With("Query begin")) n += e.Field("query") == query;
    return n;
  };
  EXPECT_EQ(count("get_device"), 1u);
  EXPECT_EQ(count("get_segment_by_id"), 1u);
  direct->Close();
}

// Removing the basement must remove its own objects, its background file, and the teleport in
// "Ground" that points to it. It must keep the teleport to another id and the device object that
// merely carries the same number. A second removal gives plan_not_found.
TEST_F(PlansTest, RemovingAPlanRemovesItsObjectsBackgroundAndTeleportsToIt) {
  const auto t = StoreTree("remove");
  auto basement =
      Put({.Name = "Basement", .PlanObjects = {Object(ot::kDevice, t.p1->DeviceID(), "p1")}});
  // A 4×4 PNG becomes the background, leaving exactly one file in the image directory, which must
  // be empty after the removal.
  ASSERT_TRUE(api_->StorePlanBackgroundImage(basement.ID, "b.png", testing::PngImage(4, 4)));
  ASSERT_EQ(ImageFiles().size(), 1u);
  auto ground = Put({.Name = "Ground",
                     .PlanObjects = {Object(ot::kTeleport, basement.ID, "down"),
                                     Object(ot::kTeleport, 987654321, "elsewhere"),
                                     Object(ot::kDevice, basement.ID, "same number")}});

  ASSERT_TRUE(api_->RemovePlan(basement.ID));
  EXPECT_EQ(Outcome(api_->GetPlan(admin_, basement.ID)), "plan_not_found");
  EXPECT_TRUE(StoredObjectNames(basement.ID).empty());
  EXPECT_EQ(StoredObjectNames(ground.ID), (std::vector<std::string>{"elsewhere", "same number"}));
  EXPECT_TRUE(ImageFiles().empty());
  EXPECT_EQ(Outcome(api_->RemovePlan(basement.ID)), "plan_not_found");
}

TEST_F(PlansTest, RemovingOneObjectLeavesTheOthers) {
  auto plan = Put({.Name = "Loft",
                   .PlanObjects = {Object(ot::kTeleport, 1, "a"), Object(ot::kTeleport, 2, "b")}});
  ASSERT_TRUE(api_->RemovePlanObject(plan.PlanObjects.at(0).ID));
  EXPECT_EQ(StoredObjectNames(plan.ID), std::vector<std::string>{"b"});
  // The removed object's id is reused on purpose; removing an object that no longer exists still
  // succeeds.
  EXPECT_TRUE(api_->RemovePlanObject(plan.PlanObjects.at(0).ID)) << "a missing id is no error";
}

// The object's obj_params are overwritten with a JSON array, so both single and list reads must
// fail with storage_error rather than return the plan without that object. An update without
// objects must also fail, and the stored name must stay "Broken".
TEST_F(PlansTest, UnreadableObjectsFailTheReadInsteadOfLookingRemoved) {
  auto plan = Put({.Name = "Broken", .PlanObjects = {Object(ot::kTeleport, 1, "t")}});
  // A stored value the object reader refuses (parameters that are not an object).
  database_->Query("UPDATE plans_objects SET obj_params = '[1]' WHERE parent_plan_id = $1",
                   {std::to_string(plan.ID)});

  EXPECT_EQ(Outcome(api_->GetPlan(admin_, plan.ID)), "storage_error");
  EXPECT_EQ(Outcome(api_->GetPlans(admin_)), "storage_error");
  // An update sent without the objects removes nothing and writes nothing.
  EXPECT_EQ(Outcome(api_->PutPlan(admin_, {.ID = plan.ID, .Name = "Renamed"})), "storage_error");
  EXPECT_EQ(database_->Scalar("SELECT name FROM plans WHERE id = $1", {std::to_string(plan.ID)}),
            "Broken");
  database_->Query("DELETE FROM plans_objects WHERE parent_plan_id = $1",
                   {std::to_string(plan.ID)});
}

// One upload scenario. Defaults accept jpeg, png and jpg with an 8-character name. When
// plan_exists is false, the upload targets plan.ID + 1000 instead of the plan just made.
struct UploadCase {
  std::string_view name;
  std::string data;
  std::string outcome;
  std::string extension;
  int width = 0, height = 0;
  bool plan_exists = true;
  std::vector<std::string> formats{"jpeg", "png", "jpg"};
  int64_t name_length = 8;
  size_t expected_length = 8;
  // Lets gtest print a case by its name instead of dumping its bytes.
  friend void PrintTo(const UploadCase& c, std::ostream* os) { *os << c.name; }
};

class BackgroundUpload : public PlansTest, public ::testing::WithParamInterface<UploadCase> {};

// Each case rebuilds api_ with its own formats and name length before uploading. On failure, the
// plan has no background and the directory is empty. On success, the stored name is random letters
// and digits of the expected length with the format's extension, and it keeps the original name,
// the size read from the image and the exact bytes.
TEST_P(BackgroundUpload, StoresRecognisedImagesUnderANewName) {
  const auto& c = GetParam();
  api_ = Make({.SupportedImagesTypes = c.formats, .PlanImageFilenameLength = c.name_length});
  auto plan = Put({.Name = "Upload"});
  const int64_t plan_id = c.plan_exists ? plan.ID : plan.ID + 1000;

  auto stored = api_->StorePlanBackgroundImage(plan_id, "floor plan.png", c.data);
  ASSERT_EQ(Outcome(stored), c.outcome);
  // Always rereads the plan that was created, also in missing_plan, to show that a failed upload
  // left it untouched.
  auto record = db_->PlansStorage().GetPlan(plan.ID);
  ASSERT_TRUE(record && *record);
  if (c.outcome != "ok") {
    EXPECT_FALSE((*record)->Background.has_value());
    EXPECT_TRUE(ImageFiles().empty());
    return;
  }
  ASSERT_TRUE((*record)->Background.has_value());
  const auto& background = *(*record)->Background;
  // For example, expected_length 8 and extension "png" build the pattern [A-Za-z0-9]{8}\.png. The
  // extension follows the detected format, not the uploaded "floor plan.png".
  EXPECT_TRUE(std::regex_match(
      background.Filename,
      std::regex("[A-Za-z0-9]{" + std::to_string(c.expected_length) + "}\\." + c.extension)))
      << background.Filename;
  EXPECT_EQ(background.OriginalFilename, "floor plan.png");
  EXPECT_EQ(background.Width, c.width);
  EXPECT_EQ(background.Height, c.height);
  EXPECT_EQ(ImageFiles(), std::vector<std::string>{background.Filename});
  EXPECT_EQ(images_->ReadFile(background.Filename).value_or(""), c.data);
}

// GIF is refused under the default list but stored when it is the only listed format. Plain text
// is incorrect_plan_image. A name length of 0 is expected to fall back to 8 characters.
INSTANTIATE_TEST_SUITE_P(
    Formats, BackgroundUpload,
    ::testing::Values(UploadCase{"png", testing::PngImage(3, 2), "ok", "png", 3, 2},
                      UploadCase{"jpeg", testing::JpegImage(5, 7), "ok", "jpeg", 5, 7},
                      UploadCase{"gif_by_default", testing::GifImage(2, 2),
                                 "unsupported_file_format"},
                      UploadCase{.name = "gif_when_listed",
                                 .data = testing::GifImage(6, 4),
                                 .outcome = "ok",
                                 .extension = "gif",
                                 .width = 6,
                                 .height = 4,
                                 .formats = {"gif"}},
                      UploadCase{"text", "floor plan, to be drawn", "incorrect_plan_image"},
                      UploadCase{.name = "missing_plan",
                                 .data = testing::PngImage(3, 2),
                                 .outcome = "plan_not_found",
                                 .plan_exists = false},
                      UploadCase{.name = "longer_name",
                                 .data = testing::PngImage(1, 1),
                                 .outcome = "ok",
                                 .extension = "png",
                                 .width = 1,
                                 .height = 1,
                                 .name_length = 20,
                                 .expected_length = 20},
                      UploadCase{.name = "length_unset",
                                 .data = testing::PngImage(1, 1),
                                 .outcome = "ok",
                                 .extension = "png",
                                 .width = 1,
                                 .height = 1,
                                 .name_length = 0,
                                 .expected_length = 8}),
    [](const auto& info) { return std::string(info.param.name); });

// The JPEG replaces the PNG, and only its file remains. The text upload that fails leaves the JPEG
// as the background and its file in place.
TEST_F(PlansTest, ANewBackgroundReplacesTheOldFileAndABadOneKeepsIt) {
  auto plan = Put({.Name = "Twice"});
  ASSERT_TRUE(api_->StorePlanBackgroundImage(plan.ID, "a.png", testing::PngImage(2, 2)));
  ASSERT_TRUE(api_->StorePlanBackgroundImage(plan.ID, "b.jpg", testing::JpegImage(8, 8)));
  EXPECT_EQ(Outcome(api_->StorePlanBackgroundImage(plan.ID, "c.txt", "text")),
            "incorrect_plan_image");

  auto record = db_->PlansStorage().GetPlan(plan.ID);
  ASSERT_TRUE(record && *record && (*record)->Background);
  EXPECT_EQ((*record)->Background->OriginalFilename, "b.jpg");
  EXPECT_EQ(ImageFiles(), std::vector<std::string>{(*record)->Background->Filename});
}

TEST_F(PlansTest, ShortFileNamesNeverOverwriteAnotherPlansBackground) {
  // One character gives 62 names: twenty uploads are all but sure to draw a name twice.
  api_ = Make({.PlanImageFilenameLength = 1});
  std::map<int64_t, std::string> uploaded;
  for (int i = 1; i <= 20; ++i) {
    auto plan = Put({.Name = "Short " + std::to_string(i)});
    // Each image has a different width i, so if two plans shared one file, one of them would read
    // back the wrong bytes below.
    uploaded[plan.ID] = testing::PngImage(i, 1);
    ASSERT_TRUE(api_->StorePlanBackgroundImage(plan.ID, "s.png", uploaded[plan.ID]));
  }
  for (const auto& [id, png] : uploaded) {
    auto record = db_->PlansStorage().GetPlan(id);
    ASSERT_TRUE(record && *record && (*record)->Background);
    EXPECT_EQ(images_->ReadFile((*record)->Background->Filename).value_or(""), png);
  }
  // Twenty plans must leave twenty files, so no upload replaced another plan's file.
  EXPECT_EQ(ImageFiles().size(), uploaded.size());
}

}  // namespace
}  // namespace norvane::api
