#include "storage/cache/cache.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <map>
#include <thread>
#include <utility>

#include "devices/factory.hpp"
#include "storage/storage_test_base.hpp"
#include "support/wait.hpp"

namespace norvane::storage::cache {
namespace {

// Forwards to the real database storages and counts the reads the caches should save.
// `after_read` runs between a single read and the cache's use of it: the moment at which
// another task's change can overtake the read.
class CountingDevices : public storage::DeviceStorage {
 public:
  explicit CountingDevices(storage::DeviceStorage& s) : s_(s) {}
  std::atomic<int> gets{0}, exists{0}, lists{0};
  std::function<void()> after_read;
  Result<types::DevicePtr> GetDevice(int64_t id) override {
    ++gets;
    auto device = s_.GetDevice(id);
    if (after_read) std::exchange(after_read, nullptr)();
    return device;
  }
  Result<types::DevicesList> GetDevices() override {
    ++lists;
    return s_.GetDevices();
  }
  Result<types::DevicesList> GetDevicesBySegment(int64_t id) override {
    return s_.GetDevicesBySegment(id);
  }
  Result<types::DeviceStates> GetDevicesStates() override { return s_.GetDevicesStates(); }
  Status PutDevice(const types::DevicePtr& d) override { return s_.PutDevice(d); }
  Status UpdateDeviceSchema(const types::DevicePtr& d, const IDs& r) override {
    return s_.UpdateDeviceSchema(d, r);
  }
  Status UpdateDeviceState(int64_t id, const types::State& st, std::string_view d) override {
    return s_.UpdateDeviceState(id, st, d);
  }
  Status DeactivateAlarm(int64_t id) override { return s_.DeactivateAlarm(id); }
  Status DeleteDevice(int64_t id) override { return s_.DeleteDevice(id); }
  Status DeleteDevicesByIDs(const IDs& ids) override { return s_.DeleteDevicesByIDs(ids); }
  Result<bool> DeviceExists(int64_t id) override {
    ++exists;
    auto found = s_.DeviceExists(id);
    if (after_read) std::exchange(after_read, nullptr)();
    return found;
  }
  Result<types::DevicePtr> GetMainParentDeviceByChildID(int64_t id) override {
    return s_.GetMainParentDeviceByChildID(id);
  }

 private:
  storage::DeviceStorage& s_;
};

class CountingSegments : public storage::SegmentsStorage {
 public:
  explicit CountingSegments(storage::SegmentsStorage& s) : s_(s) {}
  std::atomic<int> lists{0};
  Result<SegmentPtr> GetSegment(int64_t id) override { return s_.GetSegment(id); }
  Result<SegmentsList> GetSegments() override {
    ++lists;
    return s_.GetSegments();
  }
  Result<SegmentsList> GetSegmentsByDeviceID(int64_t id) override {
    return s_.GetSegmentsByDeviceID(id);
  }
  Result<types::SegmentStates> GetSegmentsStates() override { return s_.GetSegmentsStates(); }
  Status PutSegment(types::Segment& s) override { return s_.PutSegment(s); }
  Status UpdateSegmentState(int64_t id, const types::SegmentState& st) override {
    return s_.UpdateSegmentState(id, st);
  }
  Status DropRelationWithDevices(int64_t id, const IDs& d) override {
    return s_.DropRelationWithDevices(id, d);
  }
  Status RemoveSegment(int64_t id) override { return s_.RemoveSegment(id); }

 private:
  storage::SegmentsStorage& s_;
};

// The only stand-in here: a filter-value source that can be told to fail, since a real
// database cannot be made to fail one query on demand without disturbing the others.
class FlakyEvents : public storage::EventsStorage {
 public:
  explicit FlakyEvents(storage::EventsStorage& s) : s_(s) {}
  std::atomic<bool> fail{false};
  std::atomic<int> refreshes{0};
  Status AddDeviceStateEvent(const types::DeviceStateEvent& e) override {
    return s_.AddDeviceStateEvent(e);
  }
  Status AddSegmentStateEvent(const types::SegmentEvent& e) override {
    return s_.AddSegmentStateEvent(e);
  }
  Result<EventPtr> GetEventByID(int64_t id) override { return s_.GetEventByID(id); }
  Result<EventsPage> GetEventsByFilter(types::GetEventsRequest& r) override {
    return s_.GetEventsByFilter(r);
  }
  Result<EventsList> GetEventsByTypesAndTimeRange(int64_t b, int64_t e,
                                                  const std::vector<std::string>& t) override {
    return s_.GetEventsByTypesAndTimeRange(b, e, t);
  }
  Result<std::shared_ptr<const types::FilterValues>> GetUniqueFilterValues() override {
    ++refreshes;
    if (fail) return Fail("refresh failed");
    return s_.GetUniqueFilterValues();
  }
  Status RemoveEventByID(int64_t id) override { return s_.RemoveEventByID(id); }
  Status SetEventProcessed(int64_t id) override { return s_.SetEventProcessed(id); }

 private:
  storage::EventsStorage& s_;
};

class CacheTest : public testing::StorageTest {
 protected:
  void SetUp() override { MakeCaches(); }

  // Fresh caches over the same database.
  void MakeCaches() {
    devices_ = std::make_unique<CountingDevices>(db_->DeviceStorage());
    segments_ = std::make_unique<CountingSegments>(db_->SegmentsStorage());
    device_cache_ = std::make_unique<DevicesCache>(*devices_, nullptr);
    segment_cache_ = std::make_unique<SegmentsCache>(*segments_, nullptr);
  }

  types::DevicePtr StoredTree() {
    auto controller = devices::NewDeviceByType(types::device_types::kQ5);
    auto port = devices::NewDeviceByType(types::device_types::kQ5DevicePort);
    controller->GetBaseDevice().Description = "c";
    port->GetBaseDevice().Description = "p";
    controller->SetSubDevices({port});
    EXPECT_TRUE(db_->DeviceStorage().PutDevice(controller));
    return controller;
  }

  // Controller -> circle -> {device -> port, device}: a change below has a path above it and a
  // subtree beside it.
  types::DevicePtr StoredDeepTree() {
    namespace dt = types::device_types;
    auto make = [](std::string_view type, types::DevicesList subs) {
      auto device = devices::NewDeviceByType(type);
      device->SetSubDevices(std::move(subs));
      return device;
    };
    auto controller = make(
        dt::kQ5, {make(dt::kQ5Circle, {make(dt::kQ5CircleDevice, {make(dt::kQ5DevicePort, {})}),
                                       make(dt::kQ5CircleDevice, {})})});
    EXPECT_TRUE(db_->DeviceStorage().PutDevice(controller));
    return controller;
  }

  std::unique_ptr<CountingDevices> devices_;
  std::unique_ptr<CountingSegments> segments_;
  std::unique_ptr<DevicesCache> device_cache_;
  std::unique_ptr<SegmentsCache> segment_cache_;
};

TEST_F(CacheTest, MissingDeviceIsRememberedButGetStillAsks) {
  EXPECT_FALSE(*device_cache_->DeviceExists(424242));
  EXPECT_FALSE(*device_cache_->DeviceExists(424242));
  EXPECT_EQ(devices_->exists, 1);
  auto missing = device_cache_->GetDevice(424242);
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().Is(kErrDeviceNotFound));
  EXPECT_EQ(devices_->gets, 1);
}

TEST_F(CacheTest, DevicesAreServedFromMemoryAndFollowTheirStateChanges) {
  auto tree = StoredTree();
  ASSERT_TRUE(device_cache_->GetDevices());
  const int64_t port_id = tree->GetSubDevices()[0]->DeviceID();
  auto port = device_cache_->GetDevice(port_id);
  ASSERT_TRUE(port);
  EXPECT_EQ(devices_->gets, 0);  // every device of every tree was filled in
  EXPECT_TRUE(*device_cache_->DeviceExists(tree->DeviceID()));
  EXPECT_EQ(devices_->exists, 0);

  auto other = StoredTree();
  ASSERT_TRUE(device_cache_->GetDevice(other->DeviceID()));
  const int gets_before = devices_->gets;

  // A state change the cache passed on is known without reading the trees again; every cached
  // entry that holds the port, the port itself and its tree, shows what the database now holds.
  ASSERT_TRUE(device_cache_->UpdateDeviceState(port_id, types::states::kAlarm, "device_alarm"));
  auto stored = db_->DeviceStorage().GetDevice(port_id);
  ASSERT_TRUE(stored);
  auto reread = device_cache_->GetDevice(port_id);
  ASSERT_TRUE(reread);
  auto root = device_cache_->GetDevice(tree->DeviceID());
  ASSERT_TRUE(root);
  for (const auto& seen : {*reread, (*root)->GetSubDevices()[0]}) {
    EXPECT_EQ(seen->GetLastState(), (*stored)->GetLastState());
    EXPECT_EQ(seen->GetLastState(), types::states::kAlarm);
    EXPECT_EQ(seen->GetBaseDevice().StateDescription, (*stored)->GetBaseDevice().StateDescription);
    EXPECT_EQ(seen->GetAlarmActive(), (*stored)->GetAlarmActive());
    EXPECT_TRUE(seen->GetAlarmActive());
  }
  auto stored_root = db_->DeviceStorage().GetDevice(tree->DeviceID());
  ASSERT_TRUE(stored_root);
  EXPECT_EQ((*root)->GetLastState(), (*stored_root)->GetLastState())
      << "only the changed device takes the new state";
  ASSERT_TRUE(device_cache_->GetDevice(other->DeviceID()));
  EXPECT_EQ(devices_->gets, gets_before);

  // A tree cached by its top alone is found from the device below it as well.
  const int64_t other_port = other->GetSubDevices()[0]->DeviceID();
  ASSERT_TRUE(device_cache_->UpdateDeviceState(other_port, types::states::kError, "x"));
  auto other_root = device_cache_->GetDevice(other->DeviceID());
  ASSERT_TRUE(other_root);
  EXPECT_EQ((*other_root)->GetSubDevices()[0]->GetLastState(), types::states::kError);
  EXPECT_EQ(devices_->gets, gets_before);

  ASSERT_TRUE(device_cache_->DeleteDevice(tree->DeviceID()));
  EXPECT_FALSE(*device_cache_->DeviceExists(port_id));
}

// A read that began before a change of its tree and ended after it holds the tree as it was.
// Cached, it would hand the old states to every later poll: a latched alarm merged as if it were
// not latched, or a reset alarm still seen as "alarm".
TEST_F(CacheTest, ReadsThatAChangeOvertookAreNotCached) {
  struct Case {
    std::string name;
    std::function<void(int64_t root, int64_t port)> before;
    std::function<void(int64_t root, int64_t port)> change;
    std::string port_state;
    std::string description = "c";
  };
  const std::vector<Case> cases{
      {"state change", nullptr,
       [&](int64_t, int64_t port) {
         ASSERT_TRUE(device_cache_->UpdateDeviceState(port, types::states::kAlarm, ""));
       },
       "alarm"},
      {"alarm reset",
       [&](int64_t, int64_t port) {
         ASSERT_TRUE(db_->DeviceStorage().UpdateDeviceState(port, types::states::kAlarm, ""));
       },
       [&](int64_t, int64_t port) { ASSERT_TRUE(device_cache_->DeactivateAlarm(port)); },
       "unknown"},
      {"device stored",
       [&](int64_t, int64_t port) {
         ASSERT_TRUE(db_->DeviceStorage().UpdateDeviceState(port, types::states::kNormal, ""));
       },
       [&](int64_t root, int64_t) {
         auto stored = db_->DeviceStorage().GetDevice(root);
         ASSERT_TRUE(stored);
         (*stored)->GetBaseDevice().Description = "renamed";
         ASSERT_TRUE(device_cache_->PutDevice(*stored));
       },
       "normal", "renamed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    MakeCaches();
    auto tree = StoredTree();
    const int64_t root = tree->DeviceID();
    const int64_t port = tree->GetSubDevices()[0]->DeviceID();
    if (c.before) c.before(root, port);

    devices_->after_read = [&] { c.change(root, port); };
    ASSERT_TRUE(device_cache_->GetDevice(root));

    auto again = device_cache_->GetDevice(root);
    ASSERT_TRUE(again);
    EXPECT_EQ((*again)->GetSubDevices()[0]->GetLastState().str(), c.port_state);
    EXPECT_EQ((*again)->GetBaseDevice().Description, c.description);
  }

  // The same for an id found to have no device while it was being stored.
  MakeCaches();
  auto device = devices::NewDeviceByType(types::device_types::kIcmp);
  device->GetBaseDevice().ID = 880001;
  devices_->after_read = [&] { ASSERT_TRUE(device_cache_->UpdateDeviceSchema(device, {})); };
  EXPECT_FALSE(*device_cache_->DeviceExists(880001));
  EXPECT_TRUE(*device_cache_->DeviceExists(880001));
}

// A poll records new states on the tree it was handed; the rule pass and, later, the API read the
// same devices at the same time. Nobody may see another reader's objects change.
TEST_F(CacheTest, HandsOutCopiesOfItsTrees) {
  auto tree = StoredTree();
  const int64_t port_id = tree->GetSubDevices()[0]->DeviceID();
  auto listed = device_cache_->GetDevices();
  ASSERT_TRUE(listed);
  auto root = device_cache_->GetDevice(tree->DeviceID());
  auto port = device_cache_->GetDevice(port_id);
  ASSERT_TRUE(root && port);
  EXPECT_NE((*root)->GetSubDevices()[0], *port);
  EXPECT_EQ((*port)->Type(), std::string(types::device_types::kQ5DevicePort));

  for (const auto& listed_root : *listed) {
    for (const auto& sub : listed_root->GetSubDevices()) sub->SetLastState(types::states::kError);
  }
  (*root)->GetSubDevices()[0]->SetLastState(types::states::kAlarm);
  (*port)->SetLastState(types::states::kBlockOpened);
  (*root)->SetSubDevices({});

  auto port_again = device_cache_->GetDevice(port_id);
  auto root_again = device_cache_->GetDevice(tree->DeviceID());
  ASSERT_TRUE(port_again && root_again);
  EXPECT_EQ((*port_again)->GetLastState().str(), "unknown");
  ASSERT_EQ((*root_again)->GetSubDevices().size(), 1u);
  EXPECT_EQ((*root_again)->GetSubDevices()[0]->GetLastState().str(), "unknown");
  EXPECT_EQ(devices_->gets, 0);
}

TEST_F(CacheTest, SegmentsAreReadOnceAndFollowStoresAndStates) {
  types::Segment first{.Name = "first"};
  ASSERT_TRUE(db_->SegmentsStorage().PutSegment(first));
  auto all = segment_cache_->GetSegments();
  ASSERT_TRUE(all);
  types::Segment second{.Name = "second"};
  ASSERT_TRUE(segment_cache_->PutSegment(second));
  all = segment_cache_->GetSegments();
  ASSERT_TRUE(all);
  EXPECT_EQ(segments_->lists, 1);
  bool found = false;
  for (const auto& s : *all) found = found || s->ID == second.ID;
  EXPECT_TRUE(found);

  ASSERT_TRUE(segment_cache_->UpdateSegmentState(first.ID, "alarm"));
  EXPECT_EQ((*segment_cache_->GetSegment(first.ID))->State, "alarm");

  ASSERT_TRUE(db_->SegmentsStorage().RemoveSegment(second.ID));
  ASSERT_TRUE(segment_cache_->RemoveSegment(second.ID));
  ASSERT_TRUE(segment_cache_->UpdateSegmentState(second.ID, "error"));
  EXPECT_EQ(*segment_cache_->GetSegment(second.ID), nullptr);
}

TEST_F(CacheTest, HandsOutCopiesOfItsSegments) {
  types::Segment stored{.Name = "hall"};
  ASSERT_TRUE(db_->SegmentsStorage().PutSegment(stored));
  // The suite's database may hold segments of other cases.
  auto find = [&](const auto& list) {
    auto it = std::ranges::find_if(list, [&](const auto& s) { return s->ID == stored.ID; });
    return it == list.end() ? nullptr : *it;
  };
  auto listed = segment_cache_->GetSegments();
  auto single = segment_cache_->GetSegment(stored.ID);
  ASSERT_TRUE(listed && single && *single);
  ASSERT_TRUE(find(*listed));
  // The segment pass notes a new state on the record it holds; readers must not see that as
  // stored, nor race with it.
  find(*listed)->State = "alarm";
  (*single)->State = "error";
  // Compared with the state as the database holds it (it gives a new segment "unknown").
  auto in_db = db_->SegmentsStorage().GetSegment(stored.ID);
  ASSERT_TRUE(in_db && *in_db);
  EXPECT_EQ((*segment_cache_->GetSegment(stored.ID))->State, (*in_db)->State);
  auto again = segment_cache_->GetSegments();
  ASSERT_TRUE(again && find(*again));
  EXPECT_EQ(find(*again)->State, (*in_db)->State);
}

TEST_F(CacheTest, FilterValuesAreRefreshedInTheBackground) {
  FlakyEvents events(db_->EventsStorage());
  types::SegmentEvent e;
  e.Timestamp = Clock::now();
  e.SegmentName = "Hall";
  ASSERT_TRUE(db_->EventsStorage().AddSegmentStateEvent(e));

  EventsCache cache(events, nullptr, std::chrono::milliseconds(50), std::chrono::milliseconds(50));
  auto before = cache.GetUniqueFilterValues();
  ASSERT_TRUE(before);
  EXPECT_EQ(*before, nullptr);
  cache.RunUpdater();
  ASSERT_TRUE(testing::WaitFor([&] { return *cache.GetUniqueFilterValues() != nullptr; }));
  auto values = *cache.GetUniqueFilterValues();
  EXPECT_EQ(values->SegmentName, std::vector<std::string>{"Hall"});

  events.fail = true;
  const int seen = events.refreshes;
  ASSERT_TRUE(testing::WaitFor([&] { return events.refreshes > seen + 1; }));
  EXPECT_EQ(*cache.GetUniqueFilterValues(), values);

  cache.Stop();
  const int stopped_at = events.refreshes;
  cache.Stop();  // the refresher has ended: nothing refreshes any more
  EXPECT_EQ(events.refreshes, stopped_at);
}

TEST_F(CacheTest, RootHandsOutTheCachesAndPassesTheRestThrough) {
  Cache cache(*db_, nullptr);
  EXPECT_NE(dynamic_cast<DevicesCache*>(&cache.DeviceStorage()), nullptr);
  EXPECT_NE(dynamic_cast<SegmentsCache*>(&cache.SegmentsStorage()), nullptr);
  EXPECT_NE(dynamic_cast<EventsCache*>(&cache.EventsStorage()), nullptr);
  EXPECT_EQ(&cache.UsersStorage(), &db_->UsersStorage());
  cache.RunUpdaters();
  cache.Close();
}

// A poll writes its event and state past the device cache, through the root, in one statement;
// the cached tree must still show the stored state, or the next poll would decide on the old
// one and record the same change again.
TEST_F(CacheTest, StateChangeThroughTheRootReachesTheCachedTree) {
  Cache cache(*db_, nullptr);
  auto tree = StoredTree();
  const int64_t port = tree->GetSubDevices()[0]->DeviceID();
  ASSERT_TRUE(cache.DeviceStorage().GetDevice(tree->DeviceID()));

  types::DeviceStateEvent event;
  event.DeviceID = port;
  event.State = types::states::kAlarm;
  event.Message = "device_alarm";
  ASSERT_TRUE(cache.StoreDeviceStateChange(event));

  auto cached = cache.DeviceStorage().GetDevice(tree->DeviceID());
  ASSERT_TRUE(cached);
  const types::DevicePtr seen = (*cached)->GetSubDevices()[0];
  EXPECT_EQ(seen->GetLastState(), types::states::kAlarm);
  EXPECT_EQ(seen->GetBaseDevice().StateDescription, "device_alarm");
  EXPECT_TRUE(seen->GetAlarmActive());
  EXPECT_EQ(
      database_->Scalar("SELECT count(*) FROM events WHERE device_id = $1", {std::to_string(port)}),
      "1");
}

// A poll stores its changes together; every cached tree that holds one of the devices - the
// whole tree and the sub-device's own entry - must show them all afterwards.
TEST_F(CacheTest, ChangesOfOnePollReachEveryCachedTreeThatHoldsThem) {
  Cache cache(*db_, nullptr);
  auto tree = StoredTree();
  const int64_t root = tree->DeviceID();
  const int64_t sub = tree->GetSubDevices()[0]->DeviceID();
  ASSERT_TRUE(cache.DeviceStorage().GetDevice(root));
  ASSERT_TRUE(cache.DeviceStorage().GetDevice(sub));

  auto change = [](int64_t id, types::State state, std::string code) {
    types::DeviceStateEvent e;
    e.DeviceID = id;
    e.State = std::move(state);
    e.Message = std::move(code);
    e.DeviceParameters = types::DeviceEventParameters{};
    return e;
  };
  const auto alarm = change(sub, types::states::kAlarm, "device_alarm");
  const auto error = change(root, types::states::kError, "device_error");
  for (const auto& st : cache.StoreDeviceStateChanges({&alarm, &error})) {
    ASSERT_TRUE(st) << st.error().Message();
  }

  auto whole = cache.DeviceStorage().GetDevice(root);
  ASSERT_TRUE(whole);
  EXPECT_EQ((*whole)->GetLastState(), types::states::kError);
  EXPECT_EQ((*whole)->GetBaseDevice().StateDescription, "device_error");
  EXPECT_EQ((*whole)->GetSubDevices()[0]->GetLastState(), types::states::kAlarm);
  auto own = cache.DeviceStorage().GetDevice(sub);
  ASSERT_TRUE(own);
  EXPECT_EQ((*own)->GetLastState(), types::states::kAlarm);
  EXPECT_TRUE((*own)->GetAlarmActive());
  EXPECT_EQ(database_->Scalar("SELECT count(*) FROM events WHERE device_id IN ($1, $2)",
                              {std::to_string(root), std::to_string(sub)}),
            "2");
}

// A change replaces the changed device and every device above it, each entry with a new
// version; the devices beside that path keep their versions, so answers built from them stay
// valid. What a reader already holds stays as it was.
TEST_F(CacheTest, AChangeReplacesThePathAboveTheDeviceOnly) {
  auto tree = StoredDeepTree();
  const auto circle = tree->GetSubDevices()[0];
  const auto device = circle->GetSubDevices()[0];
  const auto beside = circle->GetSubDevices()[1];
  const auto port = device->GetSubDevices()[0];
  const std::vector<int64_t> path{tree->DeviceID(), circle->DeviceID(), device->DeviceID(),
                                  port->DeviceID()};
  auto held = device_cache_->GetDevice(tree->DeviceID());
  ASSERT_TRUE(held);
  std::map<int64_t, uint64_t> versions;
  for (int64_t id : path) versions[id] = device_cache_->DeviceVersion(id);
  versions[beside->DeviceID()] = device_cache_->DeviceVersion(beside->DeviceID());
  for (const auto& [id, version] : versions) EXPECT_NE(version, 0u) << id;

  ASSERT_TRUE(device_cache_->UpdateDeviceState(port->DeviceID(), types::states::kAlarm, "a"));
  ASSERT_TRUE(device_cache_->UpdateDeviceState(beside->DeviceID(), types::states::kError, "e"));

  auto port_in = [](const types::DevicePtr& top, size_t depth) {
    types::DevicePtr d = top;
    for (size_t i = 0; i < depth; ++i) d = d->GetSubDevices()[0];
    return d;
  };
  for (size_t depth = 0; depth < path.size(); ++depth) {
    SCOPED_TRACE(depth);
    const int64_t id = path[depth];
    EXPECT_NE(device_cache_->DeviceVersion(id), versions[id]);
    auto read = device_cache_->GetDevice(id);
    ASSERT_TRUE(read);
    EXPECT_EQ(port_in(*read, path.size() - 1 - depth)->GetLastState(), types::states::kAlarm);
  }
  auto whole = device_cache_->GetDevice(tree->DeviceID());
  ASSERT_TRUE(whole);
  EXPECT_EQ((*whole)->GetSubDevices()[0]->GetSubDevices()[1]->GetLastState(), types::states::kError)
      << "a later change keeps the earlier one";
  EXPECT_NE(device_cache_->DeviceVersion(beside->DeviceID()), versions[beside->DeviceID()]);
  const uint64_t device_version = device_cache_->DeviceVersion(device->DeviceID());
  ASSERT_TRUE(device_cache_->UpdateDeviceState(beside->DeviceID(), types::states::kNormal, ""));
  EXPECT_EQ(device_cache_->DeviceVersion(device->DeviceID()), device_version);

  EXPECT_EQ(port_in(*held, 3)->GetLastState().str(), "unknown");
  EXPECT_EQ(devices_->gets, 1) << "the devices below were served from the tree read once";
}

// Readers copy cached trees outside the lock while changes replace them: a node changed in place
// would race with those copies (the thread sanitizer build reports it) and tear the trees read.
TEST_F(CacheTest, ReadersCopyWhileChangesReplaceTheTrees) {
  auto tree = StoredDeepTree();
  const int64_t root = tree->DeviceID();
  const int64_t device = tree->GetSubDevices()[0]->GetSubDevices()[0]->DeviceID();
  const int64_t port = tree->GetSubDevices()[0]->GetSubDevices()[0]->GetSubDevices()[0]->DeviceID();
  ASSERT_TRUE(device_cache_->GetDevice(root));

  std::atomic<bool> done{false};
  std::atomic<int> torn{0};
  auto read = [&](int64_t id) {
    while (!done) {
      auto got = device_cache_->GetDevice(id);
      if (!got || !*got) {
        ++torn;
        continue;
      }
      // Every tree read is whole: the device still holds its one port.
      types::DevicePtr d = *got;
      while (d->DeviceID() != device) d = d->GetSubDevices()[0];
      if (d->GetSubDevices().size() != 1) ++torn;
    }
  };
  std::vector<std::thread> readers;
  for (int64_t id : {root, device}) readers.emplace_back(read, id);
  for (int i = 0; i < 200; ++i) {
    device_cache_->StateStored(port, i % 2 ? types::states::kAlarm : types::states::kNormal,
                               i % 2 ? "a" : "n");
  }
  done = true;
  for (auto& r : readers) r.join();
  EXPECT_EQ(torn, 0);
  for (int64_t id : {root, device, port}) {
    auto got = device_cache_->GetDevice(id);
    ASSERT_TRUE(got);
    types::DevicePtr d = *got;
    while (d->DeviceID() != port) d = d->GetSubDevices()[0];
    EXPECT_EQ(d->GetLastState(), types::states::kAlarm) << id;
  }
}

}  // namespace
}  // namespace norvane::storage::cache
