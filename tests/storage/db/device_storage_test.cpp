/*
 * Exercises the database-backed device storage against the database that the StorageTest fixture
 * provides through db_ and database_. Make builds devices through the device factory, and Tree
 * chains four of them into a controller → circle → circle device → port line. The fixture helpers
 * read raw columns and rows back, so each test can compare what a storage call actually wrote. The
 * tests cover storing and loading trees, encrypting controller passwords at rest, state updates
 * and alarm flags, single and batched state-change writes, alarm resets, deletion with its
 * relations, transactional schema updates, and how unreadable or cyclic rows are reported.
 */
#include "storage/db/device_storage.hpp"

#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <map>
#include <set>

#include "devices/factory.hpp"
#include "storage/storage_test_base.hpp"

namespace norvane::storage::db {
namespace {

namespace dt = types::device_types;

// Builds a device of the given kind and gives it a fixed one-second timeout, which the load test
// later compares. Passing std::nullopt skips SetParamsFromBytes entirely, which the tests use to
// store a device that carries no parameters.
types::DevicePtr Make(std::string_view type, std::string description,
                      std::optional<std::string> params = "{}") {
  auto device = devices::NewDeviceByType(type);
  EXPECT_TRUE(device) << type;
  if (params) {
    EXPECT_TRUE(device->SetParamsFromBytes(*params));
  }
  auto& base = device->GetBaseDevice();
  base.Description = std::move(description);
  base.ConnectionTimeout = std::chrono::seconds(1);
  return device;
}

// Serializes the device's parameters to compact JSON, so tests can look for an exact fragment such
// as "password":"s3cret".
std::string ParamsOf(const types::Device& device) {
  boost::json::object out;
  device.ParamsToJson(out);
  return boost::json::serialize(out);
}

/// A controller with one circle, one circle device and one port below it.
struct Tree {
  // The ids stay as the devices hold them until PutDevice runs; after Stored, every one of them is
  // checked to be positive.
  types::DevicePtr controller, circle, circle_device, port;

  // Only the controller gets an address and credentials; the lower levels get "{}". Children are
  // attached from the bottom up, so each SetSubDevices call receives a child whose own subtree is
  // already complete.
  explicit Tree(std::string name) {
    controller = Make(dt::kQ5, name,
                      R"({"addr":"http://127.0.0.1:1/","username":"op","password":"s3cret"})");
    circle = Make(dt::kQ5Circle, name + " circle");
    circle_device = Make(dt::kQ5CircleDevice, name + " device");
    port = Make(dt::kQ5DevicePort, name + " port");
    circle_device->SetSubDevices({port});
    circle->SetSubDevices({circle_device});
    controller->SetSubDevices({circle});
  }
  // The order is controller, circle, circle device, port, and tests index into it: index 3 is
  // always the port.
  std::vector<int64_t> IDs() const {
    return {controller->DeviceID(), circle->DeviceID(), circle_device->DeviceID(),
            port->DeviceID()};
  }
};

// What a state change writes, read back for comparison between write paths.
types::DeviceStateEvent Change(int64_t id, std::string_view state, std::string_view code) {
  // Every field except DeviceID is fixed, and EventRows leaves out the id columns. Events written
  // for two different devices by two different write paths can therefore be compared row for row.
  types::DeviceStateEvent e;
  e.Timestamp = TimePoint(std::chrono::seconds(1893456000));
  e.DeviceID = id;
  e.State = types::State(state);
  e.Message = std::string(code);
  e.DeviceParameters = types::DeviceEventParameters{.DeviceType = "q5_device_port",
                                                    .DeviceAddr = "http://127.0.0.1:1/",
                                                    .Q5DeviceName = "GX",
                                                    .Q5CircleID = "1",
                                                    .Q5DeviceID = "2",
                                                    .Q5DeviceType = "Velmar-GX",
                                                    .Q5PortID = "3",
                                                    .Q5PortDeviceName = "door"};
  return e;
}

// Events() casts to the concrete db EventStorage to reach AddDeviceStateEventsWithStates. A
// dynamic_cast on a reference throws std::bad_cast if the storage is of another type.
class DeviceStorageTest : public testing::StorageTest {
 protected:
  storage::DeviceStorage& devices() { return db_->DeviceStorage(); }
  storage::db::EventStorage& Events() {
    return dynamic_cast<storage::db::EventStorage&>(db_->EventsStorage());
  }

  // A single PutDevice on the controller stores all four levels and writes the new ids back into
  // the Tree's device objects.
  Tree Stored(std::string name) {
    Tree tree(std::move(name));
    auto ok = devices().PutDevice(tree.controller);
    EXPECT_TRUE(ok) << ok.error().Message();
    return tree;
  }
  // The column argument is pasted into the SQL as text, so callers can pass JSON paths such as
  // device_params->>'password'; only the id is bound as a parameter. The ::text cast makes
  // booleans compare as "true" or "false".
  std::optional<std::string> Column(std::string_view column, int64_t id) {
    return database_->Scalar("SELECT " + std::string(column) + "::text FROM devices WHERE id = $1",
                             {std::to_string(id)});
  }
  // Selects neither the event id nor the device id, so rows from different devices can be equal;
  // ORDER BY id returns them in the order they were inserted.
  auto EventRows(int64_t id) {
    return database_->Query(
        "SELECT stamp, event_type, event_state, segment_id, segment_name, msg, processed, "
        "processed_at, event_object_params, device_type, device_addr, circle_id, q5_device_type, "
        "q5_device_id, q5_device_port_id, q5_device_name, q5_port_device_name FROM events "
        "WHERE device_id = $1 ORDER BY id",
        {std::to_string(id)});
  }
  // last_state_ts is reduced to whether it falls within the last minute, because two write paths
  // never run at the same instant and their raw timestamps would differ.
  auto DeviceRow(int64_t id) {
    return database_->Query(
        "SELECT device_last_state, state_description, alarm_active, last_state_ts > now() - "
        "interval '1 minute' FROM devices WHERE id = $1",
        {std::to_string(id)});
  }
};

// Checks that the parent links in the rows, the initial "unknown" state, and the loaded type,
// description, timeout and nesting all match what was stored.
TEST_F(DeviceStorageTest, TreeIsStoredWithNewIdsAndLoadedBackThroughEachKind) {
  Tree tree = Stored("north");
  for (int64_t id : tree.IDs()) EXPECT_GT(id, 0);
  EXPECT_EQ(Column("parent_device_id", tree.circle->DeviceID()),
            std::to_string(tree.controller->DeviceID()));
  EXPECT_EQ(Column("parent_device_id", tree.port->DeviceID()),
            std::to_string(tree.circle_device->DeviceID()));
  EXPECT_EQ(Column("device_last_state", tree.port->DeviceID()), "unknown");

  auto loaded = devices().GetDevice(tree.controller->DeviceID());
  ASSERT_TRUE(loaded) << loaded.error().Message();
  EXPECT_EQ((*loaded)->Type(), dt::kQ5);
  EXPECT_EQ((*loaded)->GetBaseDevice().Description, "north");
  EXPECT_EQ((*loaded)->GetBaseDevice().ConnectionTimeout, std::chrono::seconds(1));
  auto circles = (*loaded)->GetSubDevices();
  ASSERT_EQ(circles.size(), 1u);
  EXPECT_EQ(circles[0]->Type(), dt::kQ5Circle);
  auto circle_devices = circles[0]->GetSubDevices();
  ASSERT_EQ(circle_devices.size(), 1u);
  auto ports = circle_devices[0]->GetSubDevices();
  ASSERT_EQ(ports.size(), 1u);
  EXPECT_EQ(ports[0]->DeviceID(), tree.port->DeviceID());
  EXPECT_EQ(ports[0]->GetBaseDevice().ParentDeviceID, tree.circle_device->DeviceID());

  // GetDevices returns only top-level devices, with ParentDeviceID 0; children are reached only
  // through GetSubDevices.
  auto all = devices().GetDevices();
  ASSERT_TRUE(all) << all.error().Message();
  auto found = std::find_if(all->begin(), all->end(), [&](const auto& d) {
    return d->DeviceID() == tree.controller->DeviceID();
  });
  ASSERT_NE(found, all->end());
  EXPECT_EQ((*found)->GetSubDevices().size(), 1u);
  for (const auto& d : *all) EXPECT_EQ(d->GetBaseDevice().ParentDeviceID, 0);
}

/// Each device's id with the ids of its children, in the order given, for the whole tree.
void Shape(const types::Device& device, std::map<int64_t, std::set<int64_t>>& out) {
  // operator[] creates an entry even for a leaf, so every node is counted once. A std::set ignores
  // sibling order, so the comparison only checks which children each parent has.
  auto& children = out[device.DeviceID()];
  for (const auto& sub : device.GetSubDevices()) {
    children.insert(sub->DeviceID());
    Shape(*sub, out);
  }
}

// One controller with 2 circles, each with 3 circle devices, each with 2 ports, plus a separate
// tree stored afterwards so that its rows sit in the same table.
TEST_F(DeviceStorageTest, WideTreeComesBackWithEveryChildUnderItsOwnParent) {
  // Read in one go, the rows of all levels and siblings arrive mixed; each must land under its
  // own parent, and a second controller's tree must stay out.
  auto controller = Make(dt::kQ5, "wide", R"({"addr":"http://127.0.0.1:1/"})");
  types::DevicesList circles;
  for (int c = 0; c < 2; ++c) {
    types::DevicesList circle_devices;
    for (int d = 0; d < 3; ++d) {
      auto circle_device = Make(dt::kQ5CircleDevice, "device");
      types::DevicesList ports;
      for (int p = 0; p < 2; ++p) ports.push_back(Make(dt::kQ5DevicePort, "port"));
      circle_device->SetSubDevices(ports);
      circle_devices.push_back(circle_device);
    }
    circles.push_back(Make(dt::kQ5Circle, "circle"));
    circles.back()->SetSubDevices(circle_devices);
  }
  controller->SetSubDevices(circles);
  ASSERT_TRUE(devices().PutDevice(controller));
  Tree other = Stored("other");

  std::map<int64_t, std::set<int64_t>> stored, loaded;
  Shape(*controller, stored);
  auto read = devices().GetDevice(controller->DeviceID());
  ASSERT_TRUE(read) << read.error().Message();
  Shape(**read, loaded);
  EXPECT_EQ(loaded, stored);
  // 1 controller + 2 circles + 6 circle devices (2×3) + 12 ports (6×2) gives 21 map entries.
  EXPECT_EQ(loaded.size(), 1u + 2u + 6u + 12u);

  // circles[1] is read as a root: the result must hold its 3 circle devices and their 6 ports, and
  // nothing from the sibling circle.
  auto middle = devices().GetDevice(circles[1]->DeviceID());
  ASSERT_TRUE(middle) << middle.error().Message();
  loaded.clear();
  Shape(**middle, loaded);
  stored.clear();
  Shape(*circles[1], stored);
  EXPECT_EQ(loaded, stored) << "a tree read from the middle holds that part only";
}

// The stored text must carry the "enc:v1:" prefix and must not contain the plain password, while
// the username stays readable in the row.
TEST_F(DeviceStorageTest, ControllerPasswordIsEncryptedAtRestAndReadsBackPlain) {
  Tree tree = Stored("vault");
  auto stored = Column("device_params->>'password'", tree.controller->DeviceID());
  ASSERT_TRUE(stored);
  EXPECT_TRUE(stored->starts_with("enc:v1:")) << *stored;
  EXPECT_EQ(stored->find("s3cret"), std::string::npos);
  EXPECT_EQ(Column("device_params->>'username'", tree.controller->DeviceID()), "op");

  auto loaded = devices().GetDevice(tree.controller->DeviceID());
  ASSERT_TRUE(loaded) << loaded.error().Message();
  EXPECT_NE(ParamsOf(**loaded).find("\"password\":\"s3cret\""), std::string::npos);

  // A plain value written by an earlier version still reads.
  database_->Query(
      "UPDATE devices SET device_params = jsonb_set(device_params, '{password}', '\"old\"') "
      "WHERE id = $1",
      {std::to_string(tree.controller->DeviceID())});
  // The row now holds a plain "old" without the prefix, and GetDevice still returns it unchanged.
  loaded = devices().GetDevice(tree.controller->DeviceID());
  ASSERT_TRUE(loaded) << loaded.error().Message();
  EXPECT_NE(ParamsOf(**loaded).find("\"password\":\"old\""), std::string::npos);

  // A value encrypted under another key is an error, not garbage.
  auto options = database_->Options();
  // A second handle whose EncryptionKey is replaced writes its own controller into the same table,
  // so GetDevices on the original handle meets a password it cannot decrypt and fails as a whole.
  options.EncryptionKey = std::string(64, 'f');
  auto other = DB::New(options, nullptr, "", "");
  ASSERT_TRUE(other);
  ASSERT_TRUE((*other)->DeviceStorage().PutDevice(
      Make(dt::kQ5, "other", R"({"addr":"http://127.0.0.1:1/","username":"op","password":"x"})")));
  auto mixed = devices().GetDevices();
  ASSERT_FALSE(mixed);
  EXPECT_NE(mixed.error().Message().find("unable to decrypt password"), std::string::npos);
  // Removes the foreign row by its description so it does not stay behind in the shared table.
  database_->Query("DELETE FROM devices WHERE descr = 'other'");
  (*other)->Close();
}

// An alarm update sets alarm_active; storing the same device object again keeps its id and its
// last state "alarm", takes the new description, and resets alarm_active to false.
TEST_F(DeviceStorageTest, StoringAnExistingDeviceKeepsItsStateAndClearsTheAlarm) {
  Tree tree = Stored("keep");
  const int64_t id = tree.controller->DeviceID();
  ASSERT_TRUE(devices().UpdateDeviceState(id, types::states::kAlarm, "boom"));
  EXPECT_EQ(Column("alarm_active", id), "true");
  tree.controller->GetBaseDevice().Description = "keep renamed";
  ASSERT_TRUE(devices().PutDevice(tree.controller));
  EXPECT_EQ(tree.controller->DeviceID(), id);
  EXPECT_EQ(Column("device_last_state", id), "alarm");
  EXPECT_EQ(Column("alarm_active", id), "false");
  EXPECT_EQ(Column("descr", id), "keep renamed");
}

// With no parameters set, the first store writes "{}". A second store leaves the row's parameters
// alone, so the value written directly into the row ("kept") survives.
TEST_F(DeviceStorageTest, KindWithoutParametersLeavesStoredParameters) {
  auto bare = Make(dt::kQ5, "bare", std::nullopt);
  ASSERT_TRUE(devices().PutDevice(bare));
  EXPECT_EQ(Column("device_params", bare->DeviceID()), "{}");
  database_->Query("UPDATE devices SET device_params = '{\"addr\":\"kept\"}' WHERE id = $1",
                   {std::to_string(bare->DeviceID())});
  ASSERT_TRUE(devices().PutDevice(bare));
  EXPECT_EQ(Column("device_params->>'addr'", bare->DeviceID()), "kept");
}

// Descendants get MainParentID set to the controller and are stored again. A fresh object that
// carries only the same ID and a new name is then stored, and every row pointing at that main
// parent must now show "new name" as its single distinct main description.
TEST_F(DeviceStorageTest, RenamingATopLevelDeviceRewritesItsTreesMainDescription) {
  Tree tree = Stored("old name");
  const int64_t top = tree.controller->DeviceID();
  for (const auto& d : {tree.circle, tree.circle_device, tree.port}) {
    d->GetBaseDevice().MainParentID = top;
  }
  ASSERT_TRUE(devices().PutDevice(tree.controller));
  // An edit stores the top-level device on its own.
  auto renamed = Make(dt::kQ5, "new name", std::nullopt);
  renamed->GetBaseDevice().ID = top;
  ASSERT_TRUE(devices().PutDevice(renamed));
  EXPECT_EQ(database_->Scalar("SELECT string_agg(DISTINCT main_device_description, ',') FROM "
                              "devices WHERE main_parent_id = $1",
                              {std::to_string(top)}),
            "new name");
}

TEST_F(DeviceStorageTest, StateUpdateSetsTheAlarmFlagForLatchedStates) {
  Tree tree = Stored("flags");
  const int64_t id = tree.port->DeviceID();
  struct Case {
    std::string_view state;
    std::string_view alarm;
  };
  // block_opened, the unknown made_up_state, and error set the alarm flag; service_mode, normal
  // and missed clear it. Every update also writes "why" as the state description.
  for (const auto& c :
       {Case{"block_opened", "true"}, Case{"service_mode", "false"}, Case{"made_up_state", "true"},
        Case{"normal", "false"}, Case{"error", "true"}, Case{"missed", "false"}}) {
    ASSERT_TRUE(devices().UpdateDeviceState(id, types::State(c.state), "why"));
    EXPECT_EQ(Column("alarm_active", id), c.alarm) << c.state;
    EXPECT_EQ(Column("device_last_state", id), c.state);
    EXPECT_EQ(Column("state_description", id), "why");
  }
  // An unknown id is not an error, and the state map still holds the port's last state, missed.
  EXPECT_TRUE(devices().UpdateDeviceState(999999, types::states::kAlarm, ""));
  auto states = devices().GetDevicesStates();
  ASSERT_TRUE(states);
  EXPECT_EQ(states->at(id), types::State("missed"));
}

// A state change is written in one statement. Its rows must be exactly those of the event insert
// and the state update made one after the other, and a statement that fails must leave neither:
// a stored state without its event would hide the change from the journal for good.
TEST_F(DeviceStorageTest, StateChangeWritesEventAndStateInOneGoOrNotAtAll) {
  // The split path calls the base Storage implementation through a qualified name, and the joined
  // path calls the DB override. The two paths write into separate trees and their rows are then
  // compared.
  Tree two_writes = Stored("two writes");
  Tree one_statement = Stored("one statement");
  for (auto [state, code] : {std::pair{"alarm", "device_alarm"}, {"normal", "device_normal"}}) {
    const int64_t a = two_writes.port->DeviceID();
    const int64_t b = one_statement.port->DeviceID();
    auto split = db_->storage::Storage::StoreDeviceStateChange(Change(a, state, code));
    ASSERT_TRUE(split) << split.error().Message();
    auto joined = db_->StoreDeviceStateChange(Change(b, state, code));
    ASSERT_TRUE(joined) << joined.error().Message();
    EXPECT_EQ(EventRows(b), EventRows(a)) << state;
    EXPECT_EQ(DeviceRow(b), DeviceRow(a)) << state;
  }
  // The two loop steps (alarm, then normal) leave exactly two events on the port.
  EXPECT_EQ(EventRows(one_statement.port->DeviceID()).size(), 2u);

  // A name longer than its column fails the insert; the state must stay as it was.
  const int64_t circle = one_statement.circle->DeviceID();
  auto bad = Change(circle, "alarm", "device_alarm");
  // The failing change targets the circle, which has had no state change yet, so its empty event
  // list, "unknown" state and false alarm flag show that neither write stuck.
  bad.DeviceParameters->Q5DeviceName = std::string(60, 'x');
  auto failed = db_->StoreDeviceStateChange(bad);
  ASSERT_FALSE(failed);
  EXPECT_TRUE(failed.error().Message().starts_with("unable to store device state event: "))
      << failed.error().Message();
  EXPECT_TRUE(EventRows(circle).empty());
  EXPECT_EQ(Column("device_last_state", circle), "unknown");
  EXPECT_EQ(Column("alarm_active", circle), "false");
}

// A poll's changes are written in one statement. The rows must be those of the changes written
// one by one, in the same order; a batch that cannot be written as one must still store every
// change that can be, and report exactly the one that cannot.
TEST_F(DeviceStorageTest, ChangesOfOnePollAreStoredTogetherLikeOneByOne) {
  // Each step writes the same state change to all four nodes of one tree in a single batch, and
  // one by one to the other tree.
  Tree single = Stored("single");
  Tree batch = Stored("batch");
  const std::vector<std::pair<const char*, const char*>> steps = {{"alarm", "device_alarm"},
                                                                  {"error", "device_error"}};
  for (const auto& [state, code] : steps) {
    std::vector<types::DeviceStateEvent> changes;
    // All changes are built before any pointer is taken, because a later push_back could
    // reallocate the vector and leave the earlier pointers dangling.
    for (int64_t id : batch.IDs()) changes.push_back(Change(id, state, code));
    std::vector<const types::DeviceStateEvent*> pending;
    for (const auto& c : changes) pending.push_back(&c);
    // Straight to the one statement: a fall-back to single writes would hide its faults.
    auto together = Events().AddDeviceStateEventsWithStates(pending);
    ASSERT_TRUE(together) << together.error().Message();
    for (int64_t id : single.IDs())
      ASSERT_TRUE(db_->StoreDeviceStateChange(Change(id, state, code)));
    // 4 is the number of ids in a Tree.
    for (size_t i = 0; i < 4; ++i) {
      EXPECT_EQ(EventRows(batch.IDs()[i]), EventRows(single.IDs()[i])) << state << i;
      EXPECT_EQ(DeviceRow(batch.IDs()[i]), DeviceRow(single.IDs()[i])) << state << i;
    }
  }
  // Ids follow the order the changes were given in, as one-by-one writes would number them.
  std::string ids = "{";
  // Builds a PostgreSQL array literal such as "{a,b,c,d}"; once the first id has been appended,
  // ids.size() is above 1 and every later id gets a comma before it.
  for (int64_t id : batch.IDs()) ids += (ids.size() > 1 ? "," : "") + std::to_string(id);
  auto order = database_->Query(
      "SELECT device_id::text FROM events WHERE device_id = ANY($1::int8[]) AND "
      "event_state = 'error' ORDER BY id",
      {ids + "}"});
  std::vector<std::vector<std::optional<std::string>>> expected;
  for (int64_t id : batch.IDs()) expected.push_back({std::to_string(id)});
  EXPECT_EQ(order, expected);

  // One row too long for its column and one device named twice: the batch cannot be one
  // statement, so each change is tried on its own.
  std::vector<types::DeviceStateEvent> changes;
  for (int64_t id : batch.IDs()) changes.push_back(Change(id, "normal", "device_normal"));
  // Change 1 has a name too long for its column, and change 4 names the port (IDs()[3]) a second
  // time, so the batch cannot go through as one statement.
  changes[1].DeviceParameters->Q5DeviceName = std::string(60, 'x');
  changes.push_back(Change(batch.IDs()[3], "alarm", "device_alarm"));
  std::vector<const types::DeviceStateEvent*> pending;
  for (const auto& c : changes) pending.push_back(&c);
  const size_t events_before = database_->Query("SELECT id FROM events").size();
  ASSERT_FALSE(Events().AddDeviceStateEventsWithStates(pending));
  // The failed batch must leave the event count exactly where it was.
  EXPECT_EQ(database_->Query("SELECT id FROM events").size(), events_before);
  // StoreDeviceStateChanges returns one result per change, in input order, and only index 1 may
  // fail.
  auto stored = db_->StoreDeviceStateChanges(pending);
  ASSERT_EQ(stored.size(), changes.size());
  for (size_t i = 0; i < stored.size(); ++i) {
    if (i == 1) {
      ASSERT_FALSE(stored[i]);
      EXPECT_TRUE(stored[i].error().Message().starts_with("unable to store device state event: "))
          << stored[i].error().Message();
    } else {
      EXPECT_TRUE(stored[i]) << i << ": " << stored[i].error().Message();
    }
  }
  EXPECT_EQ(Column("device_last_state", batch.IDs()[0]), "normal");
  // Index 1 keeps "error" from the second loop step because its normal change was rejected; the
  // port ends at "alarm" because its alarm change comes after its normal one.
  EXPECT_EQ(Column("device_last_state", batch.IDs()[1]), "error");
  EXPECT_EQ(Column("device_last_state", batch.IDs()[2]), "normal");
  EXPECT_EQ(Column("device_last_state", batch.IDs()[3]), "alarm");
  // The port's four events are alarm, error, normal and alarm.
  EXPECT_EQ(EventRows(batch.IDs()[3]).size(), 4u);
}

// A reset started at the port clears state and alarm for every node of its tree, while the other
// tree keeps its alarms.
TEST_F(DeviceStorageTest, AlarmResetWalksTheWholeLineAndNothingElse) {
  Tree tree = Stored("line");
  Tree other = Stored("other line");
  for (int64_t id : tree.IDs()) ASSERT_TRUE(devices().UpdateDeviceState(id, "alarm", ""));
  for (int64_t id : other.IDs()) ASSERT_TRUE(devices().UpdateDeviceState(id, "alarm", ""));
  ASSERT_TRUE(devices().DeactivateAlarm(tree.port->DeviceID()));
  for (int64_t id : tree.IDs()) {
    EXPECT_EQ(Column("device_last_state", id), "unknown") << id;
    EXPECT_EQ(Column("alarm_active", id), "false") << id;
  }
  for (int64_t id : other.IDs()) EXPECT_EQ(Column("alarm_active", id), "true") << id;

  // From the middle of the line: the ancestors and every descendant.
  for (int64_t id : tree.IDs()) ASSERT_TRUE(devices().UpdateDeviceState(id, "alarm", ""));
  // A reset started at the circle reaches up to the controller and down to the circle device and
  // the port.
  ASSERT_TRUE(devices().DeactivateAlarm(tree.circle->DeviceID()));
  for (int64_t id : tree.IDs()) EXPECT_EQ(Column("alarm_active", id), "false") << id;
  // Resetting an unknown id still returns success.
  EXPECT_TRUE(devices().DeactivateAlarm(999999));
}

// The segment holds one port from each tree, and the user may access only the doomed circle;
// deleting the controller must remove all four devices and both references to them.
TEST_F(DeviceStorageTest, DeletingATreeTakesItsRelationsAlong) {
  Tree tree = Stored("doomed");
  Tree other = Stored("survivor");
  types::Segment segment{.Name = "s", .DeviceIDs = {tree.port->DeviceID(), other.port->DeviceID()}};
  ASSERT_TRUE(db_->SegmentsStorage().PutSegment(segment));
  types::User user{.ID = "11111111-2222-3333-4444-555555555555", .Username = "doomed-op"};
  user.AccessConfig =
      types::AccessConfig{.Group = "operator", .AllowedDeviceIDs = {tree.circle->DeviceID()}};
  ASSERT_TRUE(db_->UsersStorage().AddUser(user));

  ASSERT_TRUE(devices().DeleteDevice(tree.controller->DeviceID()));
  for (int64_t id : tree.IDs()) {
    auto exists = devices().DeviceExists(id);
    ASSERT_TRUE(exists);
    EXPECT_FALSE(*exists) << id;
  }
  auto members = db_->SegmentsStorage().GetSegment(segment.ID);
  ASSERT_TRUE(members && *members);
  EXPECT_EQ((*members)->DeviceIDs, std::vector<int64_t>{other.port->DeviceID()});
  auto stored_user = db_->UsersStorage().GetUserByID(user.ID);
  ASSERT_TRUE(stored_user && *stored_user);
  EXPECT_TRUE((*stored_user)->AccessConfig->AllowedDeviceIDs.empty());
  EXPECT_TRUE(*devices().DeviceExists(other.port->DeviceID()));
  // Deleting an unknown id returns success.
  EXPECT_TRUE(devices().DeleteDevice(999999));
}

// The circle loses its children, a new circle is added, and the circle device is removed by id;
// the port below it goes along.
TEST_F(DeviceStorageTest, SchemaUpdateStoresAndRemovesInOneTransaction) {
  Tree tree = Stored("schema");
  const int64_t removed_circle_device = tree.circle_device->DeviceID();
  const int64_t removed_port = tree.port->DeviceID();
  auto fresh_circle = Make(dt::kQ5Circle, "schema circle 2");
  tree.circle->SetSubDevices({});
  tree.controller->SetSubDevices({tree.circle, fresh_circle});
  ASSERT_TRUE(devices().UpdateDeviceSchema(tree.controller, {removed_circle_device}));
  EXPECT_GT(fresh_circle->DeviceID(), 0);
  EXPECT_FALSE(*devices().DeviceExists(removed_circle_device));
  EXPECT_FALSE(*devices().DeviceExists(removed_port));  // a direct child goes along

  // A failure half way leaves nothing of the update behind.
  tree.controller->GetBaseDevice().Description = "must not stick";
  auto too_slow = Make(dt::kQ5Circle, "bad circle");
  // 3 s is 3,000,000,000 ns, which is above the int4 maximum of 2,147,483,647.
  too_slow->GetBaseDevice().ConnectionTimeout = std::chrono::seconds(3);  // over int4 ns
  tree.controller->SetSubDevices({tree.circle, too_slow});
  auto failed = devices().UpdateDeviceSchema(tree.controller, {fresh_circle->DeviceID()});
  ASSERT_FALSE(failed);
  EXPECT_TRUE(failed.error().Message().starts_with("unable to put device: "))
      << failed.error().Message();
  EXPECT_EQ(Column("descr", tree.controller->DeviceID()), "schema");
  EXPECT_TRUE(*devices().DeviceExists(fresh_circle->DeviceID()));
  EXPECT_EQ(database_->Scalar("SELECT count(*) FROM devices WHERE descr = 'bad circle'"), "0");
}

// A row with a device type the factory does not know makes the whole GetDevices call fail with
// kErrUnknownDeviceType rather than skipping that row. The row is then deleted again.
TEST_F(DeviceStorageTest, UnreadableRowsFailTheWholeRead) {
  Tree tree = Stored("bad type");
  database_->Query("UPDATE devices SET device_type = 'camera' WHERE id = $1",
                   {std::to_string(tree.controller->DeviceID())});
  auto all = devices().GetDevices();
  ASSERT_FALSE(all);
  EXPECT_TRUE(all.error().Is(kErrUnknownDeviceType));
  EXPECT_EQ(all.error().Message(), "coudln't get devices from database: Unknown device type");
  database_->Query("DELETE FROM devices WHERE id = $1",
                   {std::to_string(tree.controller->DeviceID())});

  // A missing id gives kErrDeviceNotFound from GetDevice and false from DeviceExists.
  auto missing = devices().GetDevice(999999);
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().Is(kErrDeviceNotFound));
  EXPECT_EQ(missing.error().Message(), "couldn't get device: Device not found");
  EXPECT_FALSE(*devices().DeviceExists(999999));
}

TEST_F(DeviceStorageTest, CyclicParentChainIsAnErrorNotAHang) {
  Tree tree = Stored("loop");
  // The circle's parent becomes the port, and the port's type is changed to circle, which closes
  // the loop circle → circle device → port → circle.
  database_->Query(
      "UPDATE devices SET parent_device_id = $1 WHERE id = $2",
      {std::to_string(tree.port->DeviceID()), std::to_string(tree.circle->DeviceID())});
  database_->Query("UPDATE devices SET device_type = 'q5_circle' WHERE id = $1",
                   {std::to_string(tree.port->DeviceID())});
  auto loaded = devices().GetDevice(tree.circle->DeviceID());
  ASSERT_FALSE(loaded);
  EXPECT_NE(loaded.error().Message().find("its own ancestor"), std::string::npos);
  // The alarm reset and the delete on the cyclic line both finish and report success.
  EXPECT_TRUE(devices().DeactivateAlarm(tree.port->DeviceID()));
  EXPECT_TRUE(devices().DeleteDevice(tree.circle->DeviceID()));
}

// A segment member is returned without its sub-devices, and the main-parent lookup from the port
// returns the controller; an unknown id fails.
TEST_F(DeviceStorageTest, SegmentMembersAndMainParentLookup) {
  Tree tree = Stored("members");
  types::Segment segment{.Name = "m", .DeviceIDs = {tree.circle_device->DeviceID()}};
  ASSERT_TRUE(db_->SegmentsStorage().PutSegment(segment));
  auto members = devices().GetDevicesBySegment(segment.ID);
  ASSERT_TRUE(members) << members.error().Message();
  ASSERT_EQ(members->size(), 1u);
  EXPECT_EQ((*members)[0]->DeviceID(), tree.circle_device->DeviceID());
  EXPECT_TRUE((*members)[0]->GetSubDevices().empty());

  auto top = devices().GetMainParentDeviceByChildID(tree.port->DeviceID());
  ASSERT_TRUE(top) << top.error().Message();
  EXPECT_EQ((*top)->DeviceID(), tree.controller->DeviceID());
  EXPECT_FALSE(devices().GetMainParentDeviceByChildID(999999));
}

}  // namespace
}  // namespace norvane::storage::db
