// What a user outside the group "admin" may see of devices, events and segments.

#include "api/visibility.hpp"

#include <gtest/gtest.h>

#include "api/api_test_base.hpp"
#include "devices/factory.hpp"

namespace norvane::api {
namespace {

using testing::SessionOf;
namespace dt = types::device_types;

// Builds a device of the given type through the factory, then sets its id and children, so a tree
// can be written as nested calls.
types::DevicePtr Device(std::string_view type, int64_t id, types::DevicesList subs = {}) {
  auto device = devices::NewDeviceByType(type);
  device->GetBaseDevice().ID = id;
  device->SetSubDevices(std::move(subs));
  return device;
}

/// 1 > 2 > {3 > {4, 5}, 6 > {7}}: ids in depth-first order.
types::DevicePtr Tree() {
  return Device(dt::kQ5, 1,
                {Device(dt::kQ5Circle, 2,
                        {Device(dt::kQ5CircleDevice, 3,
                                {Device(dt::kQ5DevicePort, 4), Device(dt::kQ5DevicePort, 5)}),
                         Device(dt::kQ5CircleDevice, 6, {Device(dt::kQ5DevicePort, 7)})})});
}

/// The tree as text: "1(2(3(4,5),6(7)))".
std::string Shape(const types::DevicePtr& device) {
  // An absent tree prints as "none"; children follow their parent's id in parentheses, in order
  // and comma-separated.
  if (!device) return "none";
  std::string out = std::to_string(device->DeviceID());
  auto subs = device->GetSubDevices();
  if (subs.empty()) return out;
  out += "(";
  for (size_t i = 0; i < subs.size(); ++i) out += (i ? "," : "") + Shape(subs[i]);
  return out + ")";
}

struct DeviceCase {
  std::string_view name;
  std::string group;
  std::vector<int64_t> allowed;
  std::string shape;
  // Prints only the case name, so failure output stays short.
  friend void PrintTo(const DeviceCase& c, std::ostream* os) { *os << c.name; }
};

class DeviceVisibility : public ::testing::TestWithParam<DeviceCase> {};

TEST_P(DeviceVisibility, PrunesACopyAndNeverTheGivenTree) {
  const auto& c = GetParam();
  const auto tree = Tree();
  const auto session = SessionOf(c.group, c.allowed);
  const auto visible = ParseAllowedDevices(&session, tree);
  EXPECT_EQ(Shape(visible), c.shape);
  // The tree passed in is checked after pruning, so pruning must work on a copy.
  EXPECT_EQ(Shape(tree), "1(2(3(4,5),6(7)))") << "the stored or cached record was changed";
  if (c.shape == Shape(tree)) {
    // When nothing is cut the very same pointer comes back.
    EXPECT_EQ(visible, tree) << "nothing to cut: no copy needed";
  }
}

// An allowed device brings all its descendants (allowed_top), a port keeps only the ancestors that
// lead to it and drops siblings (one_port), and "Admin" is not "admin", so with nothing allowed it
// sees nothing; each case name becomes the test's suffix.
INSTANTIATE_TEST_SUITE_P(
    Cases, DeviceVisibility,
    ::testing::Values(
        DeviceCase{"admin", "admin", {}, "1(2(3(4,5),6(7)))"},
        DeviceCase{"allowed_top", "operator", {1}, "1(2(3(4,5),6(7)))"},
        DeviceCase{"one_port", "operator", {5}, "1(2(3(5)))"},
        DeviceCase{"ports_in_two_branches", "operator", {7, 4}, "1(2(3(4),6(7)))"},
        DeviceCase{"branch_whole", "operator", {3}, "1(2(3(4,5)))"},
        // Saving a user lists the ancestors of what it allows (then its
        // descendants): they open the way down, not their other branches.
        DeviceCase{"saved_with_one_port", "operator", {5, 3, 2, 1}, "1(2(3(5)))"},
        DeviceCase{"saved_with_a_branch", "operator", {3, 2, 1, 4, 5}, "1(2(3(4,5)))"},
        // A port found after the user was saved waits for the next save.
        DeviceCase{"port_found_after_saving", "operator", {3, 2, 1, 4}, "1(2(3(4)))"},
        DeviceCase{"everything_listed", "operator", {1, 2, 3, 4, 5, 6, 7}, "1(2(3(4,5),6(7)))"},
        DeviceCase{"nothing_allowed", "operator", {}, "none"},
        DeviceCase{"other_tree_only", "operator", {99}, "none"},
        DeviceCase{"group_case_matters", "Admin", {}, "none"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(DeviceVisibilityEdge, NoSessionSeesAllAndASessionWithoutUserSeesNothing) {
  const auto tree = Tree();
  // Without a session the tree comes back unchanged, as the same pointer.
  EXPECT_EQ(ParseAllowedDevices(nullptr, tree), tree);
  const types::Session bare{.UserID = "u", .SessionID = "s"};
  // A session without a user sees no device and no segment.
  EXPECT_EQ(ParseAllowedDevices(&bare, tree), nullptr);
  EXPECT_FALSE(IsSegmentVisible(bare, 1));
  // A repeated id counts once, and two ports in different branches keep both branches.
  EXPECT_EQ(Shape(CleanDevicesRecursively({4, 4, 7}, tree)), "1(2(3(4),6(7)))");
}

TEST(EventVisibility, FollowsTheAllowedListOfTheEventsKind) {
  types::DeviceStateEvent device_event;
  device_event.DeviceID = 4;
  types::SegmentEvent segment_event;
  segment_event.SegmentID = 9;

  struct Case {
    std::string_view name;
    types::Session session;
    bool device, segment;
  };
  const Case cases[] = {
      {"admin", SessionOf("admin"), true, true},
      {"device_only", SessionOf("operator", {4}), true, false},
      {"segment_only", SessionOf("operator", {}, {9}), false, true},
      // Ids of the other kind do not count, nor do ancestors.
      {"crossed_ids", SessionOf("operator", {9, 3}, {4}), false, false},
      {"other_group", SessionOf("guest", {4}, {9}), true, true},
      {"no_user", types::Session{.UserID = "u"}, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Device events follow the device list and segment events the segment list; IsSegmentVisible
    // agrees with segment-event filtering in every case.
    EXPECT_EQ(FilterEventBySession(c.session, device_event), c.device);
    EXPECT_EQ(FilterEventBySession(c.session, segment_event), c.segment);
    EXPECT_EQ(IsSegmentVisible(c.session, 9), c.segment);
  }
}

}  // namespace
}  // namespace norvane::api
