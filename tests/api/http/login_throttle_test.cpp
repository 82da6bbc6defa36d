// Log-in throttling: the counting rules on a controlled clock, then the refusal as a client of the
// real server sees it.

#include "api/http/login_throttle.hpp"

#include "api/http/http_test_base.hpp"
#include "support/wait.hpp"

namespace norvane::api::http {
namespace {

using namespace std::chrono_literals;

class ThrottleRules : public ::testing::Test {
 protected:
  // A clock the test moves; the rules are about minutes, which a test cannot wait for.
  LoginThrottle Make(options::LoginThrottleOptions o = {}) {
    return LoginThrottle(o, [this] { return now_; });
  }
  void FailTimes(LoginThrottle& t, int n, std::string_view user, std::string_view addr) {
    for (int i = 0; i < n; ++i) t.Failed(user, addr);
  }
  LoginThrottle::Clock::time_point now_{std::chrono::hours(1)};
};

TEST_F(ThrottleRules, FifthFailureRefusesWithGrowingDelay) {
  auto t = Make({.MaxFailures = 5, .Window = 5min, .BaseDelay = 30s, .MaxDelay = 100s});
  FailTimes(t, 4, "alice", "10.0.0.1");
  EXPECT_FALSE(t.Refusal("alice", "10.0.0.1"));
  EXPECT_TRUE(t.Failed("alice", "10.0.0.1"));
  EXPECT_EQ(t.Refusal("alice", "10.0.0.9"), 30s) << "the user name is refused from anywhere";
  EXPECT_EQ(t.Refusal("bob", "10.0.0.1"), 30s) << "the address is refused for any name";
  EXPECT_FALSE(t.Refusal("bob", "10.0.0.9"));

  // Each failure after a refusal, while the window still holds the others, doubles it: 60, 100.
  now_ += 31s;
  EXPECT_FALSE(t.Refusal("alice", "10.0.0.1"));
  t.Failed("alice", "10.0.0.1");
  EXPECT_EQ(t.Refusal("alice", "10.0.0.1"), 60s);
  now_ += 61s;
  t.Failed("alice", "10.0.0.1");
  EXPECT_EQ(t.Refusal("alice", "10.0.0.1"), 100s) << "capped";
}

TEST_F(ThrottleRules, FailuresOutsideTheWindowAreForgotten) {
  auto t = Make({.MaxFailures = 3, .Window = 5min, .BaseDelay = 10s});
  FailTimes(t, 2, "alice", "10.0.0.1");
  now_ += 5min;
  EXPECT_FALSE(t.Failed("alice", "10.0.0.1"));
  EXPECT_FALSE(t.Refusal("alice", "10.0.0.1"));
  // Spread-out failures never reach the limit, and the old entries go.
  now_ += 10min;
  t.Failed("carol", "10.0.0.2");
  now_ += 10min;
  EXPECT_FALSE(t.Failed("carol", "10.0.0.2"));
}

TEST_F(ThrottleRules, SuccessClearsTheUserNameButNotTheAddress) {
  auto t = Make({.MaxFailures = 3});
  FailTimes(t, 2, "alice", "10.0.0.1");
  t.Succeeded("alice");
  EXPECT_FALSE(t.Failed("alice", "10.0.0.2"));
  // The address has three failures now (two for alice, one for a name it guessed).
  EXPECT_TRUE(t.Failed("mallory", "10.0.0.1"));
  EXPECT_TRUE(t.Refusal("alice", "10.0.0.1"));
}

TEST_F(ThrottleRules, DisabledNeverRefuses) {
  auto t = Make({.Enabled = false, .MaxFailures = 1});
  FailTimes(t, 10, "alice", "10.0.0.1");
  EXPECT_FALSE(t.Refusal("alice", "10.0.0.1"));
  EXPECT_EQ(t.Size(), 0U);
}

class ThrottledLogIn : public testing::HttpTest {};

TEST_F(ThrottledLogIn, RefusesWith429AndRetryAfterThenLetsTheRightPasswordIn) {
  auto o = Options();
  o.LoginThrottle = {.MaxFailures = 3, .Window = 5min, .BaseDelay = 2s, .MaxDelay = 2s};
  StartServer(o);
  const auto user = CreateUser("operator");
  const std::string wrong = "NotThePassword77";
  Remember(wrong);
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(Client().Post("/v1/login", LogInBody(user.Username, wrong)).Status, 401);
  }
  auto refused = Client().Post("/v1/login", LogInBody(user.Username, passwords_[user.Username]));
  EXPECT_EQ(refused.Status, 429);
  EXPECT_EQ(refused.Body, R"({"error_type":"unauthorized","message":"","payload":null})");
  // Whole seconds, rounded up: "2" unless a second went by since the third failure.
  EXPECT_TRUE(refused.Header("Retry-After") == "2" || refused.Header("Retry-After") == "1")
      << refused.Header("Retry-After");

  auto warnings = api_sink_->With("too many failed log-ins");
  ASSERT_EQ(warnings.size(), 1U);
  EXPECT_EQ(warnings[0].level, log::Level::kWarn);
  EXPECT_EQ(warnings[0].Field("username"), user.Username);
  EXPECT_EQ(warnings[0].Field("remote_addr"), "127.0.0.1");

  // Once the refusal has run out the right password works again; TearDown checks that neither
  // password reached a log entry.
  EXPECT_TRUE(testing::WaitFor([&] {
    return Client().Post("/v1/login", LogInBody(user.Username, passwords_[user.Username])).Status ==
           200;
  }));
}

TEST_F(ThrottledLogIn, TurnedOffKeepsAnswering401) {
  auto o = Options();
  o.LoginThrottle.Enabled = false;
  StartServer(o);
  Remember("NotThePassword77");
  for (int i = 0; i < 8; ++i) {
    EXPECT_EQ(Client().Post("/v1/login", LogInBody("nobody", "NotThePassword77")).Status, 401);
  }
}

}  // namespace
}  // namespace norvane::api::http
