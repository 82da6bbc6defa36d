// User administration against the real database: what is stored, what is refused, and that a
// refused change leaves the stored user as it was.

#include <boost/json/serialize.hpp>

#include "api/api_test_base.hpp"
#include "util/crypto.hpp"

namespace norvane::api {
namespace {

class UsersTest : public testing::ApiTest {
 protected:
  // Reads the segments straight from storage, bypassing the processor; the lookup has an outer
  // result and an inner optional, and a missing user records a failure and returns an empty list
  // so the comparison fails instead of dereferencing nothing.
  static std::vector<int64_t> StoredSegments(const std::string& id) {
    auto user = db_->UsersStorage().GetUserByID(id);
    EXPECT_TRUE(user && *user);
    return user && *user ? (*user)->AccessConfig->AllowedSegmentIDs : std::vector<int64_t>{};
  }
};

TEST_F(UsersTest, CreateStoresTheGivenListsAndUpdateExpandsDevicesAlongTheirTree) {
  const auto tree = StoreTree("expand");
  const auto other = StoreTree("other");
  const int64_t s1 = StoreSegment("s1"), s2 = StoreSegment("s2");
  // Creation stores the device list as given, only the port, while the updates below expand it.
  auto user = CreateUser("eve", "eve-pw", "operator", {tree.p1->DeviceID()}, {s1, s2});
  EXPECT_EQ(StoredDevices(user.ID), std::vector<int64_t>{tree.p1->DeviceID()});

  struct Step {
    std::vector<int64_t> requested;
    std::vector<int64_t> stored;
  };
  // Going by these steps, p1 and p2 hang under first and p3 under second, both of those under
  // circle and controller.
  const Step steps[] = {
      // A port brings its circle device, circle and controller, and no sibling.
      {{tree.p1->DeviceID()},
       {tree.controller->DeviceID(), tree.circle->DeviceID(), tree.first->DeviceID(),
        tree.p1->DeviceID()}},
      // A circle brings the whole tree; the ids met twice are stored once.
      {{tree.p1->DeviceID(), tree.circle->DeviceID(), tree.p2->DeviceID()}, tree.All()},
      // Ids no longer reached are dropped.
      {{tree.p3->DeviceID()},
       {tree.controller->DeviceID(), tree.circle->DeviceID(), tree.second->DeviceID(),
        tree.p3->DeviceID()}},
      // Two trees at once.
      {{tree.second->DeviceID(), other.p2->DeviceID()},
       {tree.controller->DeviceID(), tree.circle->DeviceID(), tree.second->DeviceID(),
        tree.p3->DeviceID(), other.controller->DeviceID(), other.circle->DeviceID(),
        other.first->DeviceID(), other.p2->DeviceID()}},
      {{}, {}},
  };
  // The steps run in order on one user and each update replaces the stored list, which is how ids
  // no longer reached are dropped; segments are sent as {s2} every time and come back unexpanded,
  // replacing the {s1, s2} of creation.
  for (const auto& step : steps) {
    user.AccessConfig->AllowedDeviceIDs = step.requested;
    user.AccessConfig->AllowedSegmentIDs = {s2};
    auto updated = processor_->UpdateUser(user);
    ASSERT_TRUE(updated) << updated.error()->Error();
    // Both the returned record and storage hold the expanded list in sorted order.
    EXPECT_EQ(updated->AccessConfig->AllowedDeviceIDs, Sorted(step.stored));
    EXPECT_EQ(StoredDevices(user.ID), Sorted(step.stored));
    EXPECT_EQ(StoredSegments(user.ID), std::vector<int64_t>{s2});
  }
}

TEST_F(UsersTest, UpdateKeepsTheUserNameAndChangesThePasswordOnlyWhenOneIsSent) {
  auto user = CreateUser("carol", "carol-first");
  // The changed user name is ignored: the update returns and keeps "carol".
  user.Username = "mallory";
  user.Name = "Caroline";
  user.Hidden = true;
  // A hash that reached the record some other way must not replace the stored one.
  user.Hash = crypto::Sha512("carol-sneaky");
  secrets_.push_back("carol-sneaky");
  auto updated = processor_->UpdateUser(user);
  ASSERT_TRUE(updated) << updated.error()->Error();
  EXPECT_EQ(updated->Username, "carol");
  EXPECT_EQ(updated->Name, "Caroline");
  EXPECT_TRUE(updated->Hidden);
  // Login still takes the first password and refuses the one whose hash was sent.
  EXPECT_TRUE(processor_->Login({.Username = "carol", .Password = "carol-first"}));
  EXPECT_FALSE(processor_->Login({.Username = "carol", .Password = "carol-sneaky"}));

  // The second update sends a plain password, which replaces the stored one.
  user.Hash.clear();
  user.Password = "carol-second";
  secrets_.push_back(user.Password);
  ASSERT_TRUE(processor_->UpdateUser(user));
  EXPECT_FALSE(processor_->Login({.Username = "carol", .Password = "carol-first"}));
  EXPECT_TRUE(processor_->Login({.Username = "carol", .Password = "carol-second"}));
  // updated comes from the first call: the returned record carries no password.
  EXPECT_TRUE(updated->Password.empty());
}

TEST_F(UsersTest, RefusedUpdateLeavesTheStoredUserAsItWas) {
  const auto tree = StoreTree("refused");
  const int64_t segment = StoreSegment("kept");
  const auto user = CreateUser("dave", "dave-pw", "operator", {tree.p1->DeviceID()}, {segment});
  // The token is taken before the refused updates, so its session shows whether the user seen by
  // authentication changed.
  const auto token = LogIn("dave", "dave-pw");

  struct Case {
    std::string_view name;
    std::function<void(types::User&)> change;
    std::string_view type;
    std::string_view message;
  };
  // The first two cases also raise the group to admin, so a partly applied change would show up in
  // the session's group.
  const Case cases[] = {
      {"unknown device",
       [&](types::User& u) {
         u.AccessConfig->AllowedDeviceIDs = {tree.p2->DeviceID(), 987654321};
         u.AccessConfig->Group = "admin";
       },
       error_types::kDeviceNotFound, "device 987654321 not found"},
      {"unknown segment",
       [&](types::User& u) {
         u.AccessConfig->AllowedDeviceIDs = {};
         u.AccessConfig->AllowedSegmentIDs = {987654321};
         u.AccessConfig->Group = "admin";
       },
       error_types::kSegmentNotFound, "segment 987654321 not found"},
      {"no access", [](types::User& u) { u.AccessConfig.reset(); }, error_types::kParseError,
       "user id or access config not specified"},
      {"no id", [](types::User& u) { u.ID.clear(); }, error_types::kParseError,
       "user id or access config not specified"},
      {"unknown id", [](types::User& u) { u.ID = "00000000-0000-4000-8000-00000000dead"; },
       error_types::kUserNotFound, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts from a fresh copy, so one case's changes never carry into the next.
    types::User request = user;
    c.change(request);
    auto refused = processor_->UpdateUser(request);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error()->Type(), c.type);
    EXPECT_EQ(refused.error()->Message(), c.message);
    // After every refusal storage still holds the single port and the one segment from creation,
    // and the session still reports operator.
    EXPECT_EQ(StoredDevices(user.ID), std::vector<int64_t>{tree.p1->DeviceID()});
    EXPECT_EQ(StoredSegments(user.ID), std::vector<int64_t>{segment});
    auto session = processor_->Authenticate(token);
    ASSERT_TRUE(session);
    EXPECT_EQ(session->User->AccessConfig->Group, "operator");
  }
}

TEST_F(UsersTest, RefusedCreationStoresNoUser) {
  CreateUser("taken", "taken-pw");
  // A second user with a taken name is refused with an empty message; the name travels in the
  // payload of the error map.
  auto duplicate = processor_->AddUser(
      {.Username = "taken", .Password = "x", .AccessConfig = types::AccessConfig{}});
  ASSERT_FALSE(duplicate);
  EXPECT_EQ(duplicate.error()->Type(), error_types::kUserAlreadyExists);
  EXPECT_EQ(duplicate.error()->Message(), "");
  EXPECT_EQ(boost::json::serialize(duplicate.error()->Map()),
            R"({"error_type":"user_already_exists","message":"","payload":{"username":"taken"}})");

  const int64_t segment = StoreSegment("real");
  struct Case {
    std::string_view name;
    types::AccessConfig access;
    std::string_view type;
  };
  // ghost_segment pairs a real segment with a missing one, so a single unknown id refuses the
  // whole creation.
  const Case cases[] = {
      {"ghost_device", {.AllowedDeviceIDs = {987654321}}, error_types::kDeviceNotFound},
      {"ghost_segment", {.AllowedSegmentIDs = {segment, 987654321}}, error_types::kSegmentNotFound},
  };
  for (const auto& c : cases) {
    // Each case uses its name as user name, so a storage lookup by that name shows whether
    // anything was stored: the lookup succeeds but finds no user.
    auto refused = processor_->AddUser(
        {.Username = std::string(c.name), .Password = "x", .AccessConfig = c.access});
    ASSERT_FALSE(refused) << c.name;
    EXPECT_EQ(refused.error()->Type(), c.type);
    auto stored = db_->UsersStorage().GetUserByName(c.name);
    ASSERT_TRUE(stored);
    EXPECT_FALSE(*stored) << c.name;
  }
  // A user sent without any access config is a parse error.
  auto no_access = processor_->AddUser({.Username = "noaccess", .Password = "x"});
  ASSERT_FALSE(no_access);
  EXPECT_EQ(no_access.error()->Type(), error_types::kParseError);
}

TEST_F(UsersTest, ReadsListAndDeletion) {
  const auto hidden = CreateUser("ghost", "ghost-pw");
  auto hide = hidden;
  hide.Hidden = true;
  // The user is hidden through an update made after creation.
  ASSERT_TRUE(processor_->UpdateUser(hide));
  // An account sent without a group is an operator, never a group that means nothing.
  const auto plain = CreateUser("plain", "plain-pw", "");
  EXPECT_EQ(plain.AccessConfig->Group, "operator");

  auto all = processor_->GetAllUsers();
  ASSERT_TRUE(all);
  // Hidden users still appear in the full list, marked Hidden.
  auto found = std::ranges::find(*all, "ghost", &types::User::Username);
  ASSERT_NE(found, all->end());
  EXPECT_TRUE(found->Hidden);

  auto read = processor_->GetUserByID(hidden.ID);
  ASSERT_TRUE(read);
  EXPECT_EQ(read->Username, "ghost");
  // A read by id returns no password.
  EXPECT_TRUE(read->Password.empty());

  // The first deletion succeeds and the id then reads as user not found.
  ASSERT_TRUE(processor_->DeleteUserByID(hidden.ID));
  auto gone = processor_->GetUserByID(hidden.ID);
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error()->Type(), error_types::kUserNotFound);
  // Deleting what is not there is no error.
  EXPECT_TRUE(processor_->DeleteUserByID(hidden.ID));
}

}  // namespace
}  // namespace norvane::api
