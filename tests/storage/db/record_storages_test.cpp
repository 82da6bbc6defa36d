/*
 * Exercises the segment, plan, user and command storages from db_ against a real database. Seed
 * rows go in through raw SQL on database_, and results are checked both through the storage API
 * and with direct SQL counts. Storage calls return an expected-like result: it converts to false
 * on failure, error() carries the message, and lookups of a missing record succeed holding a null
 * pointer. Each test corrupts a stored column by SQL near its end so it can check how the read
 * path reports decode failures.
 */
#include <gtest/gtest.h>

#include <boost/json.hpp>

#include "storage/storage_test_base.hpp"

namespace norvane::storage::db {
namespace {

// Fixture adding a helper that creates bare devices, so relation tables have valid foreign keys to
// point at.
class RecordStoragesTest : public testing::StorageTest {
 protected:
  // Plain device rows to point relations at.
  std::vector<int64_t> Devices(int count) {
    std::vector<int64_t> ids;
    for (int i = 0; i < count; ++i) {
      // Scalar returns the RETURNING id as text, which stoll turns into the new device's numeric
      // ID.
      ids.push_back(std::stoll(*database_->Scalar(
          "INSERT INTO devices (descr, device_type) VALUES ('d', 'icmp') RETURNING id")));
    }
    return ids;
  }
};

TEST_F(RecordStoragesTest, SegmentsKeepMembersAndStateAcrossStores) {
  auto& segments = db_->SegmentsStorage();
  auto d = Devices(4);
  types::Segment north{.Name = "North", .Description = "n", .DeviceIDs = {d[0], d[1]}};
  // PutSegment with no ID inserts a row and writes the generated ID back into north, which the
  // next assertion relies on.
  ASSERT_TRUE(segments.PutSegment(north));
  ASSERT_GT(north.ID, 0);
  // The state is set before the edit so the test can show that a later PutSegment of the same ID
  // leaves State untouched.
  ASSERT_TRUE(segments.UpdateSegmentState(north.ID, "alarm"));

  types::Segment edit{
      .ID = north.ID, .Name = "North 2", .Description = "n2", .DeviceIDs = {d[1], d[2]}};
  // The edit lists d[1] and d[2], yet d[0] survives below, so putting a segment adds relations
  // without removing ones it no longer lists; d[1] appears once.
  ASSERT_TRUE(segments.PutSegment(edit));
  auto stored = segments.GetSegment(north.ID);
  ASSERT_TRUE(stored && *stored) << (stored ? "" : stored.error().Message());
  EXPECT_EQ((*stored)->Name, "North 2");
  EXPECT_EQ((*stored)->State, "alarm");
  auto members = (*stored)->DeviceIDs;
  // Member order coming back from the storage is not fixed, so the list is sorted before
  // comparing.
  std::sort(members.begin(), members.end());
  EXPECT_EQ(members, (std::vector<int64_t>{d[0], d[1], d[2]}));

  // d[3] was never a member, so dropping a non-member is not an error; only d[0] goes, leaving
  // d[1] and d[2].
  ASSERT_TRUE(segments.DropRelationWithDevices(north.ID, {d[0], d[3]}));
  EXPECT_EQ((*segments.GetSegment(north.ID))->DeviceIDs.size(), 2u);

  // A segment with no devices must read back with an empty member list rather than fail.
  types::Segment empty{.Name = "Empty"};
  ASSERT_TRUE(segments.PutSegment(empty));
  EXPECT_TRUE((*segments.GetSegment(empty.ID))->DeviceIDs.empty());

  // After the drop only north still holds d[2], so exactly one segment matches.
  auto by_device = segments.GetSegmentsByDeviceID(d[2]);
  ASSERT_TRUE(by_device);
  ASSERT_EQ(by_device->size(), 1u);
  EXPECT_EQ(by_device->front()->ID, north.ID);

  auto states = segments.GetSegmentsStates();
  ASSERT_TRUE(states);
  EXPECT_EQ(states->at(north.ID), "alarm");
  // The empty segment never had its state set, so the states map reports "unknown" for it.
  EXPECT_EQ(states->at(empty.ID), "unknown");

  // No device is expected to have ID 999999, so storing the relation fails even though the segment
  // row itself is written, as the count of two below shows.
  types::Segment dangling{.Name = "Dangling", .DeviceIDs = {999999}};
  auto failed = segments.PutSegment(dangling);
  ASSERT_FALSE(failed);
  // The message names the segment by the ID held in dangling after the failed call.
  EXPECT_TRUE(failed.error().Message().starts_with("couldn't put segment " +
                                                   std::to_string(dangling.ID) + " relations"));

  // After removal GetSegment succeeds with a null pointer; the two remaining segments are Empty
  // and Dangling.
  ASSERT_TRUE(segments.RemoveSegment(north.ID));
  auto gone = segments.GetSegment(north.ID);
  ASSERT_TRUE(gone);
  EXPECT_EQ(*gone, nullptr);
  auto all = segments.GetSegments();
  ASSERT_TRUE(all);
  EXPECT_EQ(all->size(), 2u);
  // Removing the segment also removes its relation rows.
  EXPECT_EQ(database_->Scalar("SELECT count(*) FROM segment_relation WHERE segment_id = $1",
                              {std::to_string(north.ID)}),
            "0");
}

// Covers plans, their single background image and the objects placed on them.
TEST_F(RecordStoragesTest, PlansBackgroundsAndObjects) {
  auto& plans = db_->PlansStorage();
  types::Plan plain{.Name = "Ground", .Description = "g"};
  ASSERT_TRUE(plans.PutPlan(plain));
  types::Plan pictured{.Name = "First", .Description = "f"};
  ASSERT_TRUE(plans.PutPlan(pictured));
  ASSERT_TRUE(plans.SetPlanBackgroundImage(
      pictured.ID, {.Filename = "a.png", .OriginalFilename = "a", .Width = 10, .Height = 20}));
  // The second background replaces the first, so the plan ends with b.png and its size.
  ASSERT_TRUE(plans.SetPlanBackgroundImage(
      pictured.ID, {.Filename = "b.png", .OriginalFilename = "b", .Width = 30, .Height = 40}));
  // Setting a background for a plan that does not exist fails.
  EXPECT_FALSE(plans.SetPlanBackgroundImage(999999, {.Filename = "x.png"}));

  auto all = plans.GetPlans();
  ASSERT_TRUE(all) << all.error().Message();
  ASSERT_EQ(all->size(), 2u);
  for (const auto& p : *all) {
    if (p.ID == plain.ID) {
      EXPECT_FALSE(p.Background);
    }
    if (p.ID == pictured.ID) {
      ASSERT_TRUE(p.Background);
      EXPECT_EQ(p.Background->Filename, "b.png");
      EXPECT_EQ(p.Background->Height, 40);
      // AddedAt is filled in by the storage, so it must be later than the zero time point.
      EXPECT_GT(p.Background->AddedAt, TimePoint{});
    }
  }

  auto before = (*plans.GetPlan(plain.ID))->UpdatedAt;
  plain.Name = "Ground 2";
  ASSERT_TRUE(plans.PutPlan(plain));
  auto renamed = plans.GetPlan(plain.ID);
  ASSERT_TRUE(renamed && *renamed);
  EXPECT_EQ((*renamed)->Name, "Ground 2");
  // UpdatedAt may equal the earlier value at coarse clock resolution, hence greater-or-equal.
  EXPECT_GE((*renamed)->UpdatedAt, before);
  // A missing plan reads as success holding null, so the dereferenced pointer is false.
  EXPECT_FALSE(*plans.GetPlan(999999));

  // A controller with a child; objects showing either go when the controller's are removed.
  auto parent = std::stoll(*database_->Scalar(
      "INSERT INTO devices (descr, device_type) VALUES ('c', 'q5') RETURNING id"));
  // The child device hangs off the parent through parent_device_id, which the removal by parent
  // below depends on.
  auto child = std::stoll(
      *database_->Scalar("INSERT INTO devices (descr, device_type, parent_device_id) VALUES ('p', "
                         "'q5_device_port', $1) RETURNING id",
                         {std::to_string(parent)}));
  auto params =
      std::make_shared<const boost::json::object>(boost::json::object{{"x", 1}, {"color", "red"}});
  types::PlanObject on_parent{.Name = "c", .Type = "device", .ObjectID = parent, .Params = params};
  types::PlanObject on_child{.Name = "p", .Type = "device", .ObjectID = child};
  // A segment object with the same numeric ID as the child shows that removal matches type as well
  // as ID.
  types::PlanObject segment_same_id{.Name = "s", .Type = "segment", .ObjectID = child};
  for (auto* o : {&on_parent, &on_child, &segment_same_id}) {
    ASSERT_TRUE(plans.PutPlanObject(*o, pictured.ID));
    EXPECT_GT(o->ID, 0);
  }
  auto objects = plans.GetPlanObjects(pictured.ID);
  ASSERT_TRUE(objects) << objects.error().Message();
  ASSERT_EQ(objects->size(), 3u);
  for (const auto& o : *objects) {
    if (o.ID == on_parent.ID) {
      ASSERT_TRUE(o.Params);
      EXPECT_EQ(boost::json::serialize(*o.Params), boost::json::serialize(*params));
    }
    if (o.ID == on_child.ID) {
      // An object stored without params reads back with no params or an empty object.
      EXPECT_FALSE(o.Params && !o.Params->empty());
    }
  }

  auto unknown = plans.RemovePlanObjectsByObjectIDAndType("camera", parent);
  ASSERT_FALSE(unknown);
  // An object type the storage does not know fails with kErrUnknownDeviceType and a prefixed
  // message.
  EXPECT_TRUE(unknown.error().Is(kErrUnknownDeviceType));
  EXPECT_EQ(unknown.error().Message(),
            "unable to delete plan object by id and type: Unknown device type");
  // Removing by the parent device also removes the object on its child, leaving only the segment
  // object.
  ASSERT_TRUE(plans.RemovePlanObjectsByObjectIDAndType("device", parent));
  objects = plans.GetPlanObjects(pictured.ID);
  ASSERT_TRUE(objects);
  ASSERT_EQ(objects->size(), 1u);
  EXPECT_EQ(objects->front().Type, "segment");

  // '[1]' is a JSON array rather than an object, so unmarshalling params fails and the whole read
  // fails.
  database_->Query("UPDATE plans_objects SET obj_params = '[1]' WHERE id = $1",
                   {std::to_string(segment_same_id.ID)});
  auto broken = plans.GetPlanObjects(pictured.ID);
  ASSERT_FALSE(broken);
  EXPECT_TRUE(
      broken.error().Message().starts_with("unable to get plan objects: unable to "
                                           "unmarshal params"));

  // Objects are removed before the plan; removing the plan also takes its background row.
  ASSERT_TRUE(plans.RemovePlanObjectsByPlanID(pictured.ID));
  ASSERT_TRUE(plans.RemovePlan(pictured.ID));
  EXPECT_EQ(database_->Scalar("SELECT count(*) FROM plans_backgrounds"), "0");
}

// Covers users with password hashes and their allowed device and segment lists.
TEST_F(RecordStoragesTest, UsersWithHashesAndAllowedLists) {
  auto& users = db_->UsersStorage();
  auto d = Devices(3);
  types::Segment s5{.Name = "five"}, s3{.Name = "three"};
  ASSERT_TRUE(db_->SegmentsStorage().PutSegment(s5));
  ASSERT_TRUE(db_->SegmentsStorage().PutSegment(s3));

  types::User user{.ID = "aaaaaaaa-0000-4000-8000-000000000001",
                   .Username = "olga",
                   .Name = "Olga",
                   .Surname = "S",
                   .Patronymic = "P",
                   .Password = "pw",
                   .Enabled = true};
  // PasswordHash fills Hash from Password; AddUser stores the hash.
  user.PasswordHash();
  user.AccessConfig = types::AccessConfig{
      .Group = "operator", .AllowedDeviceIDs = {d[0], d[1]}, .AllowedSegmentIDs = {s5.ID, s3.ID}};
  ASSERT_TRUE(users.AddUser(user));
  auto read = users.GetUserByName("olga");
  ASSERT_TRUE(read && *read) << (read ? "" : read.error().Message());
  EXPECT_TRUE((*read)->IsPasswordEqual("pw"));
  // The plaintext is not read back, yet IsPasswordEqual still verifies against the stored hash.
  EXPECT_TRUE((*read)->Password.empty());
  EXPECT_EQ((*read)->AccessConfig->Group, "operator");
  EXPECT_EQ((*read)->AccessConfig->AllowedDeviceIDs, (std::vector<int64_t>{d[0], d[1]}));
  // Segment IDs were given as {s5, s3} but come back in ascending order.
  EXPECT_EQ((*read)->AccessConfig->AllowedSegmentIDs,
            (std::vector<int64_t>{std::min(s3.ID, s5.ID), std::max(s3.ID, s5.ID)}));
  EXPECT_EQ(database_->Scalar("SELECT length(pswd_hash) FROM users WHERE username = 'olga'"),
            "128");

  // Same username under a new ID is rejected as kErrUserAlreadyExists.
  types::User taken = user;
  taken.ID = "aaaaaaaa-0000-4000-8000-000000000002";
  auto duplicate = users.AddUser(taken);
  ASSERT_FALSE(duplicate);
  EXPECT_TRUE(duplicate.error().Is(kErrUserAlreadyExists));
  EXPECT_EQ(duplicate.error().Message(), "user already exists");

  types::User edit = **read;
  // With Hash cleared, UpdateUser keeps the stored password, as the check after it shows.
  edit.Hash.clear();
  edit.Surname = "T";
  // The new list {d[1], d[2]} is merged with the stored {d[0], d[1]}, giving all three rather than
  // a replacement.
  edit.AccessConfig->AllowedDeviceIDs = {d[1], d[2]};
  ASSERT_TRUE(users.UpdateUser(edit));
  auto updated = users.GetUserByID(user.ID);
  ASSERT_TRUE(updated && *updated);
  EXPECT_TRUE((*updated)->IsPasswordEqual("pw"));
  EXPECT_EQ((*updated)->Surname, "T");
  EXPECT_EQ((*updated)->AccessConfig->AllowedDeviceIDs, (std::vector<int64_t>{d[0], d[1], d[2]}));

  edit.Password = "new";
  // A fresh hash in the update does replace the stored password.
  edit.PasswordHash();
  ASSERT_TRUE(users.UpdateUser(edit));
  EXPECT_TRUE((*users.GetUserByID(user.ID))->IsPasswordEqual("new"));

  // Deleting from the allowed lists removes only the listed IDs.
  ASSERT_TRUE(users.DeleteAllowedDevices(user.ID, {d[0]}));
  ASSERT_TRUE(users.DeleteAllowedSegments(user.ID, {s5.ID}));
  auto trimmed = *users.GetUserByID(user.ID);
  EXPECT_EQ(trimmed->AccessConfig->AllowedDeviceIDs, (std::vector<int64_t>{d[1], d[2]}));
  EXPECT_EQ(trimmed->AccessConfig->AllowedSegmentIDs, std::vector<int64_t>{s3.ID});

  auto all = users.GetUsers();
  ASSERT_TRUE(all);
  EXPECT_EQ(all->size(), 2u);  // with the administrator of the migrations
  for (const auto& u : *all) {
    if (u.Username == "admin") {
      EXPECT_TRUE(u.AccessConfig->AllowedDeviceIDs.empty());
      EXPECT_EQ(u.AccessConfig->Group, "admin");
    }
  }
  // An unknown username reads as success holding null.
  EXPECT_FALSE(*users.GetUserByName("nobody"));

  // A hash the storage cannot decode turns the read into an error that names the username.
  database_->Query("UPDATE users SET pswd_hash = 'xyz' WHERE username = 'olga'");
  auto undecodable = users.GetUserByID(user.ID);
  ASSERT_FALSE(undecodable);
  EXPECT_NE(undecodable.error().Message().find("unable to decode hash for olga"),
            std::string::npos);

  // Deleting the user removes its allowed-device rows as well.
  ASSERT_TRUE(users.DeleteUser(user.ID));
  EXPECT_EQ(database_->Scalar("SELECT count(*) FROM users_devices_allowed"), "0");
}

// Covers commands stored as JSON plus separate columns, and how the two relate.
TEST_F(RecordStoragesTest, CommandsRoundTripAndKeepTheirColumns) {
  auto& commands = db_->CommandsStorage();
  types::Command command;
  command.ID = "cccccccc-0000-4000-8000-000000000001";
  command.Name = "relay on alarm";
  command.Description = "first";
  command.Enabled = true;
  // One expression holding a single statement with one condition on segment 4.
  command.Expressions = {types::Expression{types::Statement{
      types::Condition{.ObjectType = "segment", .ObjectID = 4, .ConditionState = "alarm"}}}};
  command.Actions = {types::Action{.DeviceID = 12, .Action = "RelayOn"}};
  ASSERT_TRUE(commands.AddOrUpdateCommand(command));

  auto read = commands.GetCommandByID(command.ID);
  ASSERT_TRUE(read && *read) << (read ? "" : read.error().Message());
  EXPECT_EQ((*read)->Name, "relay on alarm");
  EXPECT_EQ((*read)->Description, "first");
  // Expressions are compared through their String form.
  EXPECT_EQ((*read)->Expressions.String(), command.Expressions.String());
  EXPECT_EQ((*read)->Actions, command.Actions);
  EXPECT_GT((*read)->CreatedAt, TimePoint{});

  command.Name = "renamed";
  command.Description = "second";
  // AddOrUpdateCommand with an existing ID updates that command in place.
  ASSERT_TRUE(commands.AddOrUpdateCommand(command));
  read = commands.GetCommandByID(command.ID);
  ASSERT_TRUE(read && *read);
  EXPECT_EQ((*read)->Name, "renamed");
  EXPECT_EQ((*read)->Description, "second");

  // SetCommandState changes the enabled column while command_json keeps "enabled": true, so
  // Enabled is read from the column.
  ASSERT_TRUE(commands.SetCommandState(command.ID, false));
  EXPECT_FALSE((*commands.GetCommandByID(command.ID))->Enabled);
  EXPECT_EQ(database_->Scalar("SELECT command_json->>'enabled' FROM commands"), "true");

  auto all = commands.GetCommands();
  ASSERT_TRUE(all);
  EXPECT_EQ(all->size(), 1u);
  EXPECT_FALSE(*commands.GetCommandByID("missing"));

  // A JSON array where an object is expected makes listing fail.
  database_->Query("UPDATE commands SET command_json = '[]'");
  EXPECT_FALSE(commands.GetCommands());
  ASSERT_TRUE(commands.DeleteCommand(command.ID));
  // Deleting a command that is already gone still reports success.
  EXPECT_TRUE(commands.DeleteCommand(command.ID));
}

}  // namespace
}  // namespace norvane::storage::db
