// The device read's kept answers: reused only while the tree, its controller's scheme and the
// user's view are unchanged, over the real device cache, PostgreSQL and the simulator.

#include <boost/json.hpp>
#include <functional>

#include "api/device_answers.hpp"
#include "api/device_api_fixture.hpp"
#include "storage/cache/cache.hpp"

namespace norvane {
namespace {

namespace bj = boost::json;
using testing::DeviceApiTest;
using testing::SessionOf;
using Answer = std::shared_ptr<const std::string>;

/// The document of the device `id` within an answer, or nullptr.
const bj::object* FindIn(const bj::object& device, int64_t id) {
  if (device.at("id").as_int64() == id) return &device;
  if (const auto* subs = device.if_contains("subdevices")) {
    for (const auto& sub : subs->as_array()) {
      if (const auto* found = FindIn(sub.as_object(), id)) return found;
    }
  }
  return nullptr;
}

std::string MemberOf(const Answer& answer, int64_t id, std::string_view key) {
  if (!answer) return "<no answer>";
  const bj::value doc = bj::parse(*answer);
  const auto* device = FindIn(doc.as_object(), id);
  if (!device) return "<not in answer>";
  const auto& value = device->at(key);
  return value.is_string() ? std::string(value.as_string()) : bj::serialize(value);
}

class DeviceAnswerTest : public DeviceApiTest {
 public:
  std::shared_ptr<storage::Storage> ProcessorStorage() override {
    if (!cache_) cache_ = std::make_shared<storage::cache::Cache>(*db_, log::Discard());
    return cache_;
  }

  void SetUp() override {
    DeviceApiTest::SetUp();
    site_ = AddController("site");
    ASSERT_NE(site_, nullptr);
  }

  /// A user allowed `devices`, logged in.
  std::string Watcher(const std::string& name, std::vector<int64_t> devices) {
    // The suite shares one database: names stay unique per site.
    const std::string username = name + "_" + std::to_string(site_->DeviceID());
    const std::string password = "Watch-" + name + "-4410";
    user_ids_[name] = CreateUser(username, password, "operator", std::move(devices)).ID;
    return LogIn(username, password);
  }

  /// The answer to the device read as a request of this token makes it: the session is
  /// checked against the stored user first.
  Answer Read(const std::string& token, int64_t id) {
    auto session = processor_->Authenticate(token);
    if (!session) return nullptr;
    auto answer = processor_->GetDeviceAnswer(*session, id);
    return answer ? *answer : nullptr;
  }

  /// Waits until monitoring's first poll has settled the tree and the answer is reused.
  Answer Settled(const std::string& token, int64_t id) {
    Answer kept;
    // Two equal reads alone can come before the first poll has stored any state.
    EXPECT_TRUE(testing::WaitFor([&] {
      kept = Read(token, id);
      return kept && MemberOf(kept, id, "last_state") != "unknown" && Read(token, id) == kept;
    })) << "the tree is never polled or the answer never reused";
    return kept;
  }

  int64_t Id(std::string_view addr) { return Find(site_, addr)->DeviceID(); }

  std::shared_ptr<storage::cache::Cache> cache_;
  types::DevicePtr site_;
  std::map<std::string, std::string> user_ids_;
};

struct InputCase {
  std::string_view name;
  /// Changes one input of the site's answer.
  std::function<void(DeviceAnswerTest&)> change;
  /// The device (by address, "" for the controller), the member and the value it must show.
  std::string_view addr;
  std::string_view key;
  std::string_view expected;
};

class AnswerInput : public DeviceAnswerTest, public ::testing::WithParamInterface<InputCase> {};

TEST_P(AnswerInput, AChangeGivesAFreshAnswerAtOnce) {
  const std::string token = Watcher("watcher", {site_->DeviceID()});
  const int64_t id = site_->DeviceID();
  const Answer before = Settled(token, id);
  const int64_t target = GetParam().addr.empty() ? id : Id(GetParam().addr);
  ASSERT_NE(MemberOf(before, target, GetParam().key), GetParam().expected);

  GetParam().change(*this);
  const Answer after = Read(token, id);
  EXPECT_EQ(MemberOf(after, target, GetParam().key), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(
    Inputs, AnswerInput,
    ::testing::Values(
        // As monitoring records a state.
        InputCase{"state_change",
                  [](DeviceAnswerTest& t) {
                    ASSERT_TRUE(t.cache_->DeviceStorage().UpdateDeviceState(t.Id("1:5:0"), "alarm",
                                                                            "port alarm"));
                  },
                  "1:5:0", "last_state", "alarm"},
        // A port signal at the controller, taken in by the next scheme read.
        InputCase{
            "scheme_signal",
            [](DeviceAnswerTest& t) {
              t.sim_.PatchScheme(
                  "site",
                  R"({"circles": {"1": {"devices": {"5": {"ports": {"0": {"signals": "S-77"}}}}}}})");
              auto stored = t.Stored(t.site_->DeviceID());
              ASSERT_TRUE(stored->GetStateBySubdeviceControl());
            },
            "1:5:0", "q5_status", "S-77"},
        InputCase{"device_edit",
                  [](DeviceAnswerTest& t) {
                    auto edited = t.Stored(t.site_->DeviceID());
                    edited->GetBaseDevice().Description = "Renamed site";
                    ASSERT_TRUE(t.processor_->AddDevice(edited));
                  },
                  "", "description", "Renamed site"},
        // The watcher loses the site: the read is refused, not served the kept answer.
        InputCase{"allowed_devices",
                  [](DeviceAnswerTest& t) {
                    auto user = t.processor_->GetUserByID(t.user_ids_.at("watcher"));
                    ASSERT_TRUE(user);
                    user->AccessConfig->AllowedDeviceIDs.clear();
                    ASSERT_TRUE(t.processor_->UpdateUser(*user));
                  },
                  "", "id", "<no answer>"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(DeviceAnswerTest, UsersWithDifferentViewsNeverShareAnAnswer) {
  const int64_t id = site_->DeviceID();
  const std::string yard = Watcher("yard", {Id("2")});
  const std::string yard_too = Watcher("yard_too", {Id("2")});
  const std::string whole = Watcher("whole", {id});

  // Each order of first reads, so that neither view can only be right by being built first.
  const Answer narrow = Settled(yard, id);
  const Answer wide = Settled(whole, id);
  EXPECT_EQ(MemberOf(narrow, Id("1"), "id"), "<not in answer>");
  EXPECT_EQ(MemberOf(wide, Id("1"), "id"), std::to_string(Id("1")));
  EXPECT_EQ(Read(yard, id), narrow);
  EXPECT_EQ(MemberOf(Read(yard, id), Id("1"), "id"), "<not in answer>");

  auto admin = processor_->GetDeviceAnswer(SessionOf("admin"), id);
  ASSERT_TRUE(admin);
  EXPECT_NE(*admin, narrow);
  EXPECT_EQ(MemberOf(*admin, Id("1"), "id"), std::to_string(Id("1")));

  // The same view is one answer, whoever reads it.
  EXPECT_EQ(Read(yard_too, id), narrow);
  // An operator allowed nothing of the tree is refused, not served a kept answer.
  EXPECT_FALSE(processor_->GetDeviceAnswer(SessionOf("operator", {}), id));
}

TEST(DeviceAnswers, StayWithinTheirBoundsDroppingTheOldestFirst) {
  api::DeviceAnswers answers;
  const auto text = [](size_t bytes) { return std::make_shared<const std::string>(bytes, 'x'); };
  const size_t many = api::DeviceAnswers::kMaxEntries + 10;
  for (size_t i = 0; i < many; ++i) {
    answers.Put(static_cast<int64_t>(i), "admin", {.TreeVersion = i + 1, .Schemes = {}}, text(10));
  }
  EXPECT_EQ(answers.Size(), api::DeviceAnswers::kMaxEntries);
  EXPECT_FALSE(answers.Find(0, "admin"));
  ASSERT_TRUE(answers.Find(static_cast<int64_t>(many - 1), "admin"));
  EXPECT_FALSE(answers.Find(static_cast<int64_t>(many - 1), "devices:1,;segments:"));

  const size_t big = api::DeviceAnswers::kMaxBytes / 3;
  for (int64_t i = 0; i < 4; ++i)
    answers.Put(i, "big", {.TreeVersion = 1, .Schemes = {}}, text(big));
  EXPECT_LE(answers.Bytes(), api::DeviceAnswers::kMaxBytes);
  EXPECT_TRUE(answers.Find(3, "big"));
  EXPECT_FALSE(answers.Find(0, "big"));

  // Too large to keep at all; what was kept stays.
  answers.Put(9, "big", {.TreeVersion = 1, .Schemes = {}}, text(api::DeviceAnswers::kMaxBytes + 1));
  EXPECT_FALSE(answers.Find(9, "big"));
  EXPECT_TRUE(answers.Find(3, "big"));
}

}  // namespace
}  // namespace norvane
