// The live event stream end to end: the real server on 127.0.0.1, the suite's PostgreSQL behind
// the cache, the monitoring controller and the segment processor running on a short cycle, and a
// controller played by the simulator whose ports are flipped to make events.

#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <functional>
#include <set>

#include "api/http/http_test_base.hpp"
#include "devices/tree_discovery.hpp"
#include "processors/actions/actions_processor.hpp"
#include "processors/monitoring/controller.hpp"
#include "processors/segments/segment_processor.hpp"
#include "storage/cache/cache.hpp"
#include "support/q5sim.hpp"
#include "support/tls_files.hpp"
#include "support/wait.hpp"
#include "support/ws_client.hpp"

namespace norvane::testing {
namespace {

using namespace std::chrono_literals;
namespace json = boost::json;

// Given both to the simulator's "site" settings and to the stored controller's params, so the
// controller can log in; later the test looks for this value in every delivered message.
constexpr std::string_view kControllerPassword = "q5-Stream-2291";

/// controller > circle 1 > relay box 5 (door 0, siren 1)
///            > circle 2 > relay box 6 (gate 0)
///            > circle 3 > relay box 8 (ports 0 to 7)
constexpr std::string_view kScheme = R"({"circles": {
  "1": {"id": "1", "description": "Hall", "enabled": true, "devices": {
    "5": {"type": "Velmar-GX", "description": "Relay box", "enabled": true,
          "ports": {"0": {"id": 0, "description": "Door"}, "1": {"id": 1, "description": "Siren"}},
          "options": {"ports": [{"channel_configuration": 1}, {"channel_configuration": 1}]}}}},
  "2": {"id": "2", "description": "Yard", "enabled": true, "devices": {
    "6": {"type": "Velmar-GX", "description": "Gate box", "enabled": true,
          "ports": {"0": {"id": 0, "description": "Gate"}},
          "options": {"ports": [{"channel_configuration": 1}]}}}},
  "3": {"id": "3", "description": "Store", "enabled": true, "devices": {
    "8": {"type": "Velmar-GX", "description": "Shelves", "enabled": true, "ports": {
      "0": {"id": 0}, "1": {"id": 1}, "2": {"id": 2}, "3": {"id": 3},
      "4": {"id": 4}, "5": {"id": 5}, "6": {"id": 6}, "7": {"id": 7}}}}}}})";

// Builds a JSON object that holds only the path down to one port flag. For example, PortPatch("1",
// "5", "1", "alarm", true) gives
// {"circles":{"1":{"devices":{"5":{"ports":{"1":{"alarm":true}}}}}}}, with seven braces opened and
// seven closed.
std::string PortPatch(std::string_view circle, std::string_view device, std::string_view port,
                      std::string_view flag, bool on) {
  return R"({"circles":{")" + std::string(circle) + R"(":{"devices":{")" + std::string(device) +
         R"(":{"ports":{")" + std::string(port) + R"(":{")" + std::string(flag) + R"(":)" +
         (on ? "true" : "false") + "}}}}}}}";
}

// json::value::at throws when "object_id" is missing, so a message without it fails the test with
// an exception instead of yielding a value.
int64_t ObjectID(const json::value& message) {
  return message.at("object_id").to_number<int64_t>();
}

/// Every "id" anywhere in the value.
void CollectIDs(const json::value& value, std::set<int64_t>& out) {
  // Recurses through objects and arrays and records the value of each "id" key only when it is an
  // int64. In kScheme the circles' "id": "1" strings are skipped, while ports' "id": 0 and device
  // object ids are recorded.
  if (value.is_object()) {
    for (const auto& [key, member] : value.as_object()) {
      if (key == "id" && member.is_int64()) out.insert(member.as_int64());
      CollectIDs(member, out);
    }
  } else if (value.is_array()) {
    for (const auto& item : value.as_array()) CollectIDs(item, out);
  }
}

// Wires a storage cache, a segment processor, a monitoring controller and an API processor over
// the base fixture's database and server. The tests then watch those same objects' consumer counts
// and logs while real websocket clients read the stream.
class EventStreamTest : public HttpTest {
 public:
  // Stores the controller and its discovered tree before building the cache and processors over
  // the same database, then starts the server last, once the API processor exists.
  void SetUp() override {
    HttpTest::SetUp();
    ASSERT_TRUE(sim_.Running());
    Remember(std::string(kControllerPassword));
    // The username and password set here match the params StoreController gives the device, so the
    // simulated controller accepts its logins.
    sim_.SetSettings("site", R"({"username": "admin", "password": ")" +
                                 std::string(kControllerPassword) + R"("})");
    StoreController();

    cache_ = std::make_shared<storage::cache::Cache>(*db_, log::Discard());
    segments_ = std::make_shared<processors::segments::SegmentProcessorImpl>(cache_, log::Discard(),
                                                                             nullptr);
    // Monitoring log entries are captured rather than discarded, so the backpressure test can look
    // for the entry written when a consumer cannot take an event.
    monitoring_sink_ = std::make_shared<CaptureSink>();
    auto monitoring = processors::monitoring::New(
        cache_, CaptureLogger(monitoring_sink_), {100ms, 100}, segments_,
        processors::actions::New(nullptr, cache_, log::Discard()));
    // New reports failure through an error value; ASSERT ends SetUp here, leaving monitoring_
    // null.
    ASSERT_TRUE(monitoring) << monitoring.error().Message();
    monitoring_ = *monitoring;

    options::APIProcessorOptions options;
    options.TokenSecret = std::string(kHttpTokenSecret);
    // The API processor gets the same monitoring controller and segment processor the fixture
    // holds, so a stream the server opens shows up in their ConsumerCount.
    processor_ = std::make_shared<api::ApiProcessor>(api::ProcessorDeps{
        .Storage = cache_,
        .Logger = CaptureLogger(api_sink_),
        .Options = options,
        .Monitoring = monitoring_,
        .Images = images_,
        .Segments = segments_,
        .Sessions = sessions_,
    });
    StartServer();
  }

  // Tears down in reverse of SetUp: the server first, then the monitoring controller, then the
  // base fixture.
  void TearDown() override {
    StopServer();
    // monitoring_ stays null when SetUp stopped before assigning it.
    if (monitoring_) monitoring_->Close();
    HttpTest::TearDown();
  }

  /// Starts polling every stored device on the short cycle.
  void StartMonitoring() {
    // Not called from SetUp, so each test chooses whether its streams connect before or after
    // polling begins. The device list comes from the cache and holds the controller and the tree
    // StoreController stored.
    monitoring_->StartFanOut();
    auto devices = cache_->DeviceStorage().GetDevices();
    ASSERT_TRUE(devices) << devices.error().Message();
    monitoring_->AddDevices(*devices);
    monitoring_->StartTimer();
  }

  /// The controller with its discovered tree, stored; ids_ maps "circle:device:port" to ids.
  void StoreController() {
    // The scheme must be in place before discovery, which reads the simulated controller's
    // circles, devices and ports.
    sim_.SetScheme("site", kScheme);
    auto controller = devices::NewDeviceByType(types::device_types::kQ5);
    json::object params{{"addr", sim_.ControllerUrl("site")},
                        {"username", "admin"},
                        {"password", kControllerPassword}};
    ASSERT_TRUE(controller->SetParamsFromBytes(json::serialize(params)));
    controller->GetBaseDevice().ConnectionTimeout = 2s;
    // Stored once before discovery and once after it; the second PutDevice stores the controller
    // again with its discovered tree.
    ASSERT_TRUE(db_->DeviceStorage().PutDevice(controller));
    auto discovered = devices::DiscoverSubDevices(*controller);
    ASSERT_TRUE(discovered) << discovered.error().Message();
    ASSERT_TRUE(db_->DeviceStorage().PutDevice(controller));
    controller_id_ = controller->DeviceID();
    const std::string prefix = std::to_string(controller_id_) + ":";
    // A std::function lets the lambda call itself. With controller id 7, the address "7:1:5:0"
    // becomes the key "1:5:0" and "7:1" becomes "1"; an address without that prefix gets no key.
    std::function<void(const types::DevicePtr&)> walk = [&](const types::DevicePtr& d) {
      const std::string& addr = d->GetBaseDevice().DeviceInternalAddr;
      if (addr.starts_with(prefix)) ids_[addr.substr(prefix.size())] = d->DeviceID();
      for (const auto& sub : d->GetSubDevices()) walk(sub);
    };
    walk(controller);
  }

  // Relies on PutSegment filling segment.ID. EXPECT is used instead of ASSERT so the function can
  // still return a value, and a failed store returns whatever ID the segment holds.
  static int64_t StoreSegment(const std::string& name, std::vector<int64_t> members) {
    types::Segment segment{.Name = name, .DeviceIDs = std::move(members)};
    auto stored = db_->SegmentsStorage().PutSegment(segment);
    EXPECT_TRUE(stored) << stored.error().Message();
    return segment.ID;
  }

  /// Waits until the first poll has stored a state for every device of the tree.
  void WaitForFirstPoll() {
    // Reads the database directly, not the cache. A device that can't be read, or whose last state
    // is still "unknown", keeps the wait going.
    ASSERT_TRUE(WaitFor([&] {
      for (const auto& [addr, id] : ids_) {
        auto device = db_->DeviceStorage().GetDevice(id);
        if (!device || (*device)->GetLastState().str() == "unknown") return false;
      }
      return true;
    }));
  }

  // An unknown address is reported but does not stop the test: operator[] then inserts it with id
  // 0 and returns 0.
  int64_t Id(const std::string& addr) {
    EXPECT_TRUE(ids_.contains(addr)) << addr;
    return ids_[addr];
  }

  // Status 101 means the server accepted the websocket upgrade of the path token. The client is
  // returned even when it was refused, with the refusal body shown in the failure message.
  std::unique_ptr<WsClient> Connect(const std::string& token, WsClient::Options options = {}) {
    auto client = std::make_unique<WsClient>(Port(), "/v1/ws/events/" + token, options);
    EXPECT_EQ(client->Status(), 101) << client->RefusalBody();
    return client;
  }

  /// The next device event of `id` in `state`; every message before it goes to `seen`.
  static std::optional<json::value> NextState(WsClient& client, int64_t id, std::string_view state,
                                              std::vector<json::value>* seen = nullptr) {
    // Every message the predicate inspects goes to seen, including the matching one, so seen
    // always ends with the returned event.
    return client.NextWhere([&](const json::value& m) {
      if (seen) seen->push_back(m);
      return Str(m.at("type")) == "Device state" && ObjectID(m) == id &&
             Str(m.at("state")) == state;
    });
  }

  // Counts captured API log entries whose message equals the given text exactly; each comparison
  // adds 0 or 1.
  size_t ApiEntries(std::string_view message) const {
    size_t count = 0;
    for (const auto& entry : api_sink_->Entries()) count += entry.message == message;
    return count;
  }

  Q5Sim sim_;
  int64_t controller_id_ = 0;
  // Keys are addresses below the controller, such as "1:5:0" for the door; values are stored
  // device ids.
  std::map<std::string, int64_t> ids_;
  std::shared_ptr<storage::cache::Cache> cache_;
  std::shared_ptr<processors::segments::SegmentProcessorImpl> segments_;
  std::shared_ptr<CaptureSink> monitoring_sink_;
  std::shared_ptr<processors::monitoring::MonitoringController> monitoring_;
};

// Both a malformed token and the token of a session the server has ended must get 401 and the
// ErrUnauthorized body, and must leave no stream, consumer or log entry.
TEST_F(EventStreamTest, RefusesABadPathTokenBeforeTheUpgrade) {
  const auto user = CreateUser("operator");
  const std::string removed = LogIn(user);
  // Changing the group ends every session of the user, the fresh one included.
  auto changed = user;
  changed.AccessConfig->Group = "admin";
  ASSERT_TRUE(processor_->UpdateUser(changed));
  // The plain HTTP check shows the token is really dead first, so the websocket check below is
  // about a removed session.
  ASSERT_EQ(Client().Get("/v1/users/token", removed).Status, 401);

  // The body is compared byte for byte with the serialized error map.
  const std::string unauthorized = json::serialize(api::ErrUnauthorized->Map());
  for (const auto& [name, token] :
       {std::pair{"garbage", std::string("not-a-token")}, std::pair{"removed session", removed}}) {
    WsClient client(Port(), "/v1/ws/events/" + token);
    EXPECT_EQ(client.Status(), 401) << name;
    EXPECT_EQ(client.RefusalBody(), unauthorized) << name;
  }
  // A refusal made before the upgrade must not count as a stream, create a monitoring consumer or
  // write the "created" log entry.
  EXPECT_EQ(server_->StreamCount(), 0u);
  EXPECT_EQ(ApiEntries("Created websocket with consumer"), 0u);
  EXPECT_EQ(monitoring_->ConsumerCount(), 0u);
}

// The operator may see the door and the gate only; the siren is the administrator's alone.
TEST_F(EventStreamTest, AdminAndOperatorSeeTheSameAlarmAsTheirListsAllow) {
  // In kScheme these are circle 1, box 5, ports 0 and 1, and circle 2, box 6, port 0.
  const int64_t door = Id("1:5:0"), siren = Id("1:5:1"), gate = Id("2:6:0");
  auto admin = Connect(LogInAs("admin"));
  auto operator_ = Connect(LogInAs("operator", {door, gate}));
  // Started after both streams are open, so neither misses the events that follow.
  StartMonitoring();

  // The siren alarm comes first, so any siren event the operator might get would arrive before the
  // door event below.
  sim_.PatchScheme("site", PortPatch("1", "5", "1", "alarm", true));
  auto siren_event = NextState(*admin, siren, "alarm");
  ASSERT_TRUE(siren_event);
  EXPECT_EQ(Str(siren_event->at("category")), "alarm");
  EXPECT_EQ(Str(siren_event->at("object_type")), "device");
  EXPECT_EQ(siren_event->at("object").at("id").to_number<int64_t>(), siren);

  sim_.PatchScheme("site", PortPatch("1", "5", "0", "alarm", true));
  ASSERT_TRUE(NextState(*admin, door, "alarm"));
  std::vector<json::value> seen;
  // Collects everything the operator received up to and including the door alarm.
  auto door_event = NextState(*operator_, door, "alarm", &seen);
  ASSERT_TRUE(door_event);
  EXPECT_EQ(door_event->at("object").at("id").to_number<int64_t>(), door);

  // Events reach a stream in order: whatever the operator got of the siren came before the door.
  bool got_controller = false;
  // Checks each collected message: no event is about the siren, and the siren id appears nowhere
  // in the object tree. An event about the controller must show the door's branch but not shelf
  // port "3:8:0", which is outside the operator's list.
  for (const auto& message : seen) {
    EXPECT_NE(ObjectID(message), siren) << json::serialize(message);
    std::set<int64_t> shown;
    CollectIDs(message.at("object"), shown);
    EXPECT_FALSE(shown.contains(siren)) << "a pruned tree still shows the siren";
    if (ObjectID(message) == controller_id_) {
      got_controller = true;
      EXPECT_TRUE(shown.contains(door));
      EXPECT_FALSE(shown.contains(Id("3:8:0")));
    }
    // The controller's params include its password, and no message may carry that value.
    EXPECT_EQ(json::serialize(message).find(kControllerPassword), std::string::npos);
  }
  EXPECT_TRUE(got_controller) << "the controller holds the door: its event shows the door's branch";
  // TakeAll drains whatever the admin stream has left, so its messages are checked for the
  // password as well.
  for (auto& message : admin->TakeAll()) {
    EXPECT_EQ(json::serialize(message).find(kControllerPassword), std::string::npos);
  }
}

// The operator may see both devices but only the Hall segment, so the Yard segment's alarm must
// reach the admin and never the operator.
TEST_F(EventStreamTest, SegmentEventsReachOnlyThoseAllowedTheSegment) {
  const int64_t door = Id("1:5:0"), gate = Id("2:6:0");
  const int64_t hall = StoreSegment("Hall", {door});
  const int64_t yard = StoreSegment("Yard", {gate});
  auto admin = Connect(LogInAs("admin"));
  auto operator_ = Connect(LogInAs("operator", {door, gate}, {hall}));
  StartMonitoring();
  // Returns a predicate that matches an alarm event of the segment with this id.
  auto segment_alarm = [](int64_t id) {
    return [id](const json::value& m) {
      return Str(m.at("type")) == "Segment state" && ObjectID(m) == id &&
             Str(m.at("state")) == "alarm";
    };
  };

  sim_.PatchScheme("site", PortPatch("2", "6", "0", "alarm", true));
  auto yard_event = admin->NextWhere(segment_alarm(yard));
  ASSERT_TRUE(yard_event);
  EXPECT_EQ(Str(yard_event->at("object_type")), "segment");
  EXPECT_EQ(Str(yard_event->at("object").at("name")), "Yard");

  sim_.PatchScheme("site", PortPatch("1", "5", "0", "alarm", true));
  std::vector<json::value> seen;
  auto hall_event = operator_->NextWhere([&](const json::value& m) {
    seen.push_back(m);
    return segment_alarm(hall)(m);
  });
  ASSERT_TRUE(hall_event);
  EXPECT_EQ(Str(hall_event->at("category")), "alarm");
  // The Hall segment holds the door only.
  EXPECT_EQ(hall_event->at("object").at("devices").as_array().size(), 1u);
  // Messages reach a stream in order, so a Yard segment event sent to the operator would sit among
  // those seen before the Hall alarm.
  for (const auto& message : seen) {
    EXPECT_FALSE(Str(message.at("type")) == "Segment state" && ObjectID(message) == yard)
        << json::serialize(message);
  }
}

// A screen that stopped reading fills its socket and then its queue; from then on it loses
// events, while the other screen gets every one of them and the cycle goes on.
TEST_F(EventStreamTest, AClientThatStopsReadingHoldsNobodyBack) {
  // Both streams share one token, so any difference between them comes from reading and not from
  // permissions.
  const std::string token = LogInAs("admin");
  auto reader = Connect(token);
  // Silent with a 4096-byte receive buffer makes this client stop reading, so the server's writes
  // to it back up quickly.
  auto stalled = Connect(token, {.Silent = true, .ReceiveBuffer = 4096});
  StartMonitoring();
  // Waits until both streams are registered with the monitoring controller before any event is
  // made.
  ASSERT_TRUE(WaitFor([&] { return monitoring_->ConsumerCount() == 2; }));

  // Looks for the entry the monitoring controller logs when it cannot hand an event to a consumer.
  auto dropped = [&] {
    for (const auto& entry : monitoring_sink_->Entries()) {
      if (entry.message == "Consumer is busy or closed") return true;
    }
    return false;
  };
  // Switches the eight ports of one device off or on: eight events that latch nothing.
  auto flip = [&](bool off) {
    // For off = true this builds
    // {"circles":{"3":{"devices":{"8":{"ports":{"0":{"off":true},"1":{"off":true},…,"7":{"off":true}}}}}}},
    // opening six braces and closing six. The ternary puts a comma before every port key but the
    // first.
    std::string patch = R"({"circles":{"3":{"devices":{"8":{"ports":{)";
    for (int port = 0; port < 8; ++port) {
      patch += (port ? ",\"" : "\"") + std::to_string(port) + R"(":{"off":)" +
               (off ? "true" : "false") + "}";
    }
    patch += "}}}}}}";
    sim_.PatchScheme("site", patch);
  };
  size_t events = 0;
  bool off = true;
  // Runs up to 200 rounds and stops once a drop has been logged. Flipping off each round means
  // every round changes all eight ports, and the reader must get all eight in the new state.
  for (int round = 0; round < 200 && !dropped(); ++round, off = !off) {
    flip(off);
    std::set<int64_t> waiting;
    for (int port = 0; port < 8; ++port) waiting.insert(Id("3:8:" + std::to_string(port)));
    const std::string state = off ? "deactivated" : "normal";
    std::string other;
    while (!waiting.empty()) {
      auto message = reader->Next();
      ASSERT_TRUE(message) << "round " << round << ": " << waiting.size() << " ports missing; "
                           << other;
      // erase returns 1 only for a port still awaited, so a repeat event of the same port is
      // recorded with the other messages for the failure text.
      if (Str(message->at("state")) == state && waiting.erase(ObjectID(*message))) {
        ++events;
      } else {
        other += std::to_string(ObjectID(*message)) + "=" + Str(message->at("state")) + " ";
      }
    }
  }
  ASSERT_TRUE(dropped()) << "the stalled client never overflowed in " << events << " events";
  // Overflowing its queue costs the stalled client events but not its connection.
  EXPECT_EQ(server_->StreamCount(), 2u) << "the stalled client keeps its connection";

  // Once it reads again it gets what was queued for it and then new events. A change made while
  // its backlog still fills its queue may be lost as well (how long that lasts depends on how
  // fast it drains), so the ports are flipped until a flip reaches it; from then on it keeps up.
  stalled->Resume();
  bool caught_up = false;
  // Each round waits for the reader to see port 7 change, which proves the flip was processed,
  // then gives the stalled client 3 seconds to show the same change.
  for (int round = 0; round < 20 && !caught_up; ++round, off = !off) {
    flip(off);
    const std::string state = off ? "deactivated" : "normal";
    ASSERT_TRUE(NextState(*reader, Id("3:8:7"), state)) << "round " << round;
    caught_up = stalled
                    ->NextWhere(
                        [&](const json::value& m) {
                          return ObjectID(m) == Id("3:8:7") && Str(m.at("state")) == state;
                        },
                        std::chrono::seconds(3))
                    .has_value();
  }
  ASSERT_TRUE(caught_up) << "the resumed client never got a new event";
  // A fresh door alarm must now reach both clients.
  sim_.PatchScheme("site", PortPatch("1", "5", "0", "alarm", true));
  EXPECT_TRUE(NextState(*stalled, Id("1:5:0"), "alarm"));
  ASSERT_TRUE(NextState(*reader, Id("1:5:0"), "alarm"));
  // Receiving fewer messages in total shows the stalled client lost the events that overflowed.
  EXPECT_LT(stalled->Received(), reader->Received()) << "the stalled client lost what overflowed";
  EXPECT_FALSE(stalled->Ended());
}

// name labels the instance both in gtest output, through PrintTo, and in the generated test name;
// change alters the user so that UpdateUser ends its sessions.
struct RevokeCase {
  std::string_view name;
  std::function<void(types::User&)> change;
  friend void PrintTo(const RevokeCase& c, std::ostream* os) { *os << c.name; }
};

class StreamRevoked : public EventStreamTest, public ::testing::WithParamInterface<RevokeCase> {};

// Waiting for the first poll before connecting means the stream starts quiet: the first states are
// already stored, so the door alarm is the next event it would get.
TEST_P(StreamRevoked, ClosesAtTheNextEvent) {
  auto user = CreateUser("operator", {Id("1:5:0")});
  StartMonitoring();
  WaitForFirstPoll();
  auto client = Connect(LogIn(user));
  // The server must count the stream before the user changes, or the close below could not be told
  // apart from a refused upgrade.
  ASSERT_TRUE(WaitFor([&] { return server_->StreamCount() == 1; }));

  GetParam().change(user);
  ASSERT_TRUE(processor_->UpdateUser(user));
  EXPECT_FALSE(client->Ended()) << "a quiet stream stays open until its next event";
  sim_.PatchScheme("site", PortPatch("1", "5", "0", "alarm", true));
  // The door alarm is the event that finds the session gone and closes the stream.
  ASSERT_TRUE(client->WaitEnded());
  EXPECT_TRUE(client->TakeAll().empty()) << "the event that found the session gone is not sent";
  ASSERT_TRUE(WaitFor([&] { return server_->StreamCount() == 0; }));
  // Exactly one close entry, and no consumer left in either processor.
  EXPECT_EQ(ApiEntries("Web socket closed"), 1u);
  EXPECT_EQ(monitoring_->ConsumerCount(), 0u);
  EXPECT_EQ(segments_->ConsumerCount(), 0u);
}

INSTANTIATE_TEST_SUITE_P(
    Users, StreamRevoked,
    ::testing::Values(RevokeCase{"group_changed",
                                 [](types::User& u) { u.AccessConfig->Group = "admin"; }},
                      RevokeCase{"disabled", [](types::User& u) { u.Enabled = false; }}),
    [](const auto& info) { return std::string(info.param.name); });

// Opens and closes 100 streams with one token, alternating between the two ways a client can
// leave, then checks that each stream left nothing behind.
TEST_F(EventStreamTest, LeavesNoConsumerBehindAfterManyConnections) {
  const std::string token = LogInAs("operator", {Id("1:5:0")});
  constexpr int kCycles = 100;
  for (int i = 0; i < kCycles; ++i) {
    auto client = Connect(token);
    ASSERT_EQ(client->Status(), 101) << i;
    // Both ways a browser leaves: a close message, or the connection just ending.
    client->Close(i % 2 == 0);
    ASSERT_TRUE(client->WaitEnded()) << i;
  }
  // Waits until all four counts settle and prints them if they never do.
  EXPECT_TRUE(WaitFor([&] {
    return server_->StreamCount() == 0 && monitoring_->ConsumerCount() == 0 &&
           segments_->ConsumerCount() == 0 && ApiEntries("Web socket closed") == kCycles;
  })) << server_->StreamCount()
      << " " << monitoring_->ConsumerCount() << " " << ApiEntries("Web socket closed");
  EXPECT_EQ(ApiEntries("Created websocket with consumer"), static_cast<size_t>(kCycles));

  // The stream still works after all that.
  auto client = Connect(token);
  StartMonitoring();
  sim_.PatchScheme("site", PortPatch("1", "5", "0", "alarm", true));
  EXPECT_TRUE(NextState(*client, Id("1:5:0"), "alarm"));
}

TEST_F(EventStreamTest, DeliversOverTls) {
  // The server is restarted so it can listen with a certificate made for this test.
  StopServer();
  std::filesystem::create_directories(dir_ / "tls");
  const auto certificate = MakeTestCertificate(dir_ / "tls");
  ASSERT_FALSE(certificate.Certificate.empty());
  auto o = Options();
  o.TLSCertificate = certificate.Certificate;
  o.TLSPrivateKey = certificate.PrivateKey;
  // The client context trusts the generated certificate, so the TLS handshake can succeed.
  client_tls_ = TlsClientContext(certificate.Certificate);
  StartServer(o);

  const std::string token = LogInAs("operator", {Id("1:5:0")});
  WsClient plain(Port(), "/v1/ws/events/" + token);
  // A plain connection to the TLS listener must not be upgraded and must end.
  EXPECT_NE(plain.Status(), 101);
  EXPECT_TRUE(plain.Ended()) << "no upgrade without TLS";
  auto client = Connect(token, {.Tls = client_tls_.get()});
  StartMonitoring();
  sim_.PatchScheme("site", PortPatch("1", "5", "0", "alarm", true));
  EXPECT_TRUE(NextState(*client, Id("1:5:0"), "alarm"));
}

}  // namespace
}  // namespace norvane::testing
