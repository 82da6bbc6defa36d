// Log-in, authentication of every request and session validation, against the real database
// and session store.

#include <functional>
#include <thread>

#include "api/api_test_base.hpp"
#include "types/sessions/token.hpp"
#include "util/crypto.hpp"

namespace norvane::api {
namespace {

using testing::ApiTest;

// ApiTest unchanged; the log-in, rights and secret tests run under this name.
class AuthTest : public ApiTest {};

// Follows one log-in end to end: the token claims, the session stored for it, and the session
// Authenticate rebuilds from the stored user.
TEST_F(AuthTest, LogInGivesASignedTokenForAStoredSessionOfTheStoredUser) {
  const auto tree = StoreTree("login");
  const auto alice = CreateUser("alice", "pa55-alice", "operator", {tree.p1->DeviceID()});
  const TimePoint before = Clock::now();
  auto response = processor_->Login({.Username = "alice", .Password = "pa55-alice"});
  ASSERT_TRUE(response) << response.error()->Error();
  secrets_.push_back(response->Token);
  // The two bounds bracket the call: Expires is at least 24 hours after a time taken before Login
  // and at most 24 hours after a time taken after it.
  EXPECT_GE(response->Expires, before + std::chrono::hours(24));
  EXPECT_LE(response->Expires, Clock::now() + std::chrono::hours(24));

  auto claims = types::ParseTokenFromJwt(response->Token, testing::kTokenSecret);
  ASSERT_TRUE(claims) << claims.error().Message();
  EXPECT_EQ(claims->UserID, alice.ID);
  EXPECT_EQ(claims->Group, "operator");
  // The session id must be 50 characters long, each a letter or digit.
  EXPECT_EQ(claims->SessionID.size(), 50u);
  EXPECT_TRUE(std::ranges::all_of(claims->SessionID, [](char c) { return std::isalnum(c); }));
  auto stored = sessions_->Get(claims->SessionID);
  ASSERT_TRUE(stored && *stored);
  EXPECT_EQ((*stored)->UserID, alice.ID);
  // The stored session expires at the very instant the response reports.
  EXPECT_EQ((*stored)->ExpirationAt, response->Expires);

  auto session = processor_->Authenticate(response->Token);
  ASSERT_TRUE(session);
  EXPECT_EQ(session->SessionID, claims->SessionID);
  ASSERT_TRUE(session->User);
  EXPECT_EQ(session->User->Username, "alice");
  EXPECT_EQ(session->User->AccessConfig->AllowedDeviceIDs,
            std::vector<int64_t>{tree.p1->DeviceID()});
  // The user in the session carries no password hash.
  EXPECT_TRUE(session->User->Hash.empty());
  EXPECT_TRUE(processor_->ValidateSession(*session));

  // Every log-in opens a session of its own; the first stays valid.
  const auto second = LogIn("alice", "pa55-alice");
  EXPECT_NE(second, response->Token);
  EXPECT_TRUE(processor_->Authenticate(second));
  EXPECT_TRUE(processor_->Authenticate(response->Token));
}

// One refused log-in: a user is created with stored_password and enabled, then Login is called as
// that username plus username_suffix with password.
struct LoginCase {
  std::string_view name;
  bool enabled;
  /// The password the user gets; empty means none.
  std::string_view stored_password;
  std::string_view username_suffix;
  std::string_view password;
  // True when the refusal must be ErrForbidden rather than ErrUnauthorized.
  bool forbidden;
  // The message that must be logged exactly once, at warning level, with the attempted username as
  // a field.
  std::string_view log;
  friend void PrintTo(const LoginCase& c, std::ostream* os) { *os << c.name; }
};

class LoginRefusal : public ApiTest, public ::testing::WithParamInterface<LoginCase> {};

TEST_P(LoginRefusal, AnswersTheSharedErrorWithoutAMessage) {
  const auto& c = GetParam();
  // The case name keeps each username distinct in the shared database.
  const std::string username = "refused_" + std::string(c.name);
  CreateUser(username, std::string(c.stored_password), "operator", {}, {}, c.enabled);
  // The attempted password counts as a secret too, even when it is wrong.
  if (!c.password.empty()) secrets_.emplace_back(c.password);
  // Cleared after creation, so the entries checked below come from Login alone.
  sink_->Clear();

  auto response = processor_->Login(
      {.Username = username + std::string(c.username_suffix), .Password = std::string(c.password)});
  ASSERT_FALSE(response);
  EXPECT_EQ(response.error(), c.forbidden ? ErrForbidden : ErrUnauthorized);
  // Every refusal carries an empty message, whatever its cause.
  EXPECT_EQ(response.error()->Message(), "");
  auto entries = sink_->With(c.log);
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].level, log::Level::kWarn);
  EXPECT_EQ(entries[0].Field("username"), username + std::string(c.username_suffix));
  // No refused log-in leaves a session behind.
  EXPECT_TRUE(sessions_->Size() == 0);
}

// A disabled user is refused as forbidden with either password and logged as not active, never as
// a wrong password; a user created without a password, offered an empty one, is refused as a wrong
// password.
INSTANTIATE_TEST_SUITE_P(Cases, LoginRefusal,
                         ::testing::Values(LoginCase{"unknown_user", true, "right-pw", "_nobody",
                                                     "right-pw", false, "user not found"},
                                           LoginCase{"wrong_password", true, "right-pw", "",
                                                     "wrong-pw", false, "wrong password specified"},
                                           LoginCase{"disabled_right_password", false, "right-pw",
                                                     "", "right-pw", true, "user is not active"},
                                           LoginCase{"disabled_wrong_password", false, "right-pw",
                                                     "", "wrong-pw", true, "user is not active"},
                                           LoginCase{"created_without_password", true, "", "", "",
                                                     false, "wrong password specified"}),
                         [](const auto& info) { return std::string(info.param.name); });

/// A token made by `make` from the token of a fresh log-in.
struct TokenCase {
  std::string_view name;
  // Receives the fixture, so a case can change the stored user or sessions before returning its
  // token.
  std::function<std::string(ApiTest&, const std::string& token)> make;
  // The message Authenticate must log exactly once for the refused token.
  std::string_view log;
  friend void PrintTo(const TokenCase& c, std::ostream* os) { *os << c.name; }
};

class TokenRefusal : public ApiTest, public ::testing::WithParamInterface<TokenCase> {};

TEST_P(TokenRefusal, GivesNoSession) {
  const auto& c = GetParam();
  // One holder per case, named after it, so no two cases share a user in the shared database.
  const std::string holder = "holder_" + std::string(c.name);
  CreateUser(holder, "holder-pw");
  const auto token = LogIn(holder, "holder-pw");
  // The user is read once, so a cached record could only hide a later change.
  ASSERT_TRUE(processor_->Authenticate(token));

  const auto refused = c.make(*this, token);
  // Every refused token becomes a secret, including one that is the holder's token returned
  // unchanged.
  secrets_.push_back(refused);
  sink_->Clear();
  EXPECT_FALSE(processor_->Authenticate(refused));
  EXPECT_EQ(sink_->Count(c.log), 1u) << c.log;
}

// The claims of a token signed with the test secret, or a default Token when parsing fails, with
// the failure recorded by the EXPECT.
types::Token Claims(const std::string& token) {
  auto claims = types::ParseTokenFromJwt(token, testing::kTokenSecret);
  EXPECT_TRUE(claims);
  return claims.value_or(types::Token{});
}

// Signs with the test secret unless another is given; empty text when signing fails.
std::string Sign(const types::Token& token, std::string_view secret = testing::kTokenSecret) {
  auto jwt = token.JWT(secret);
  EXPECT_TRUE(jwt);
  return jwt.value_or("");
}

INSTANTIATE_TEST_SUITE_P(
    Cases, TokenRefusal,
    ::testing::Values(TokenCase{"other_secret",
                                [](ApiTest&, const std::string& token) {
                                  // The same claims, signed with a different secret.
                                  return Sign(Claims(token), "another-secret");
                                },
                                "unable to parse incoming jwt"},
                      TokenCase{"unsigned",
                                [](ApiTest&, const std::string& token) {
                                  // Keeps the payload and drops the signature behind a header
                                  // naming no algorithm: for "H.P.S", dot is 1 and rfind gives 3,
                                  // so substr(1, 3) is ".P." and the result is the new header
                                  // followed by ".P.".
                                  auto dot = token.find('.');
                                  return crypto::Base64UrlEncode(R"({"alg":"none","typ":"JWT"})") +
                                         token.substr(dot, token.rfind('.') - dot + 1);
                                },
                                "unable to parse incoming jwt"},
                      TokenCase{"garbage",
                                [](ApiTest&, const std::string&) { return std::string("a.b.c"); },
                                "unable to parse incoming jwt"},
                      TokenCase{"never_stored_session",
                                [](ApiTest&, const std::string& token) {
                                  auto claims = Claims(token);
                                  // Correctly signed, but the session id of 50 'x' characters was
                                  // never stored.
                                  claims.SessionID = std::string(50, 'x');
                                  return Sign(claims);
                                },
                                "session not found"},
                      TokenCase{"expired_session",
                                [](ApiTest& t, const std::string& token) {
                                  auto claims = Claims(token);
                                  // Stored through the session store with an expiry one second in
                                  // the past; it must be refused with the same message as a
                                  // session never stored.
                                  claims.SessionID = std::string(50, 'e');
                                  EXPECT_TRUE(t.sessions_->AddSession(
                                      {.UserID = claims.UserID,
                                       .SessionID = claims.SessionID,
                                       .ExpirationAt = Clock::now() - std::chrono::seconds(1)}));
                                  return Sign(claims);
                                },
                                "session not found"},
                      TokenCase{"deleted_user",
                                [](ApiTest& t, const std::string& token) {
                                  // The token itself is returned unchanged; only the user behind
                                  // it is gone.
                                  EXPECT_TRUE(t.processor_->DeleteUserByID(Claims(token).UserID));
                                  return token;
                                },
                                "user not found"},
                      TokenCase{"disabled_user",
                                [](ApiTest& t, const std::string& token) {
                                  auto user = t.processor_->GetUserByID(Claims(token).UserID);
                                  EXPECT_TRUE(user);
                                  // Disabled through UpdateUser, while the token stays the same.
                                  user->Enabled = false;
                                  EXPECT_TRUE(t.processor_->UpdateUser(*user));
                                  return token;
                                },
                                "user is not active"}),
    [](const auto& info) { return std::string(info.param.name); });

// A change to the allowed devices keeps the token valid and shows at the next Authenticate, while
// a change of group ends the session.
TEST_F(AuthTest, GroupChangeEndsTheSessionWhileListChangesApplyAtOnce) {
  const auto tree = StoreTree("rights");
  auto bob = CreateUser("bob", "bob-pw", "operator", {tree.p1->DeviceID()});
  const auto token = LogIn("bob", "bob-pw");
  auto session = processor_->Authenticate(token);
  ASSERT_TRUE(session);
  EXPECT_EQ(session->User->AccessConfig->AllowedDeviceIDs,
            std::vector<int64_t>{tree.p1->DeviceID()});

  // Allowing only p3 yields p3 and the devices above it, the controller, circle and second, but
  // not first or its ports.
  bob.AccessConfig->AllowedDeviceIDs = {tree.p3->DeviceID()};
  ASSERT_TRUE(processor_->UpdateUser(bob));
  session = processor_->Authenticate(token);
  ASSERT_TRUE(session) << "a list change keeps the session";
  // Both sides are sorted, so the order of the returned list is not part of the check.
  EXPECT_EQ(Sorted(session->User->AccessConfig->AllowedDeviceIDs),
            Sorted({tree.controller->DeviceID(), tree.circle->DeviceID(), tree.second->DeviceID(),
                    tree.p3->DeviceID()}));
  EXPECT_TRUE(processor_->ValidateSession(*session));

  bob.AccessConfig->Group = "admin";
  ASSERT_TRUE(processor_->UpdateUser(bob));
  EXPECT_FALSE(processor_->Authenticate(token));
  // The session object obtained before the group change is refused as well when validated again.
  auto validated = processor_->ValidateSession(*session);
  ASSERT_FALSE(validated);
  EXPECT_EQ(validated.error(), ErrUnauthorized);
  // Exactly one entry with this message is expected across the refused Authenticate and
  // ValidateSession above.
  EXPECT_EQ(sink_->Count("unable to get session from storage"), 1u);

  // A fresh log-in carries the new group.
  auto again = processor_->Authenticate(LogIn("bob", "bob-pw"));
  ASSERT_TRUE(again);
  EXPECT_EQ(again->User->AccessConfig->Group, "admin");
}

TEST_F(AuthTest, ChangeAppliesToTheNextRequestWhileOthersAuthenticate) {
  const auto tree = StoreTree("race");
  auto user = CreateUser("racer", "racer-pw", "operator", {tree.p1->DeviceID()});
  const auto token = LogIn("racer", "racer-pw");
  // Stopped and joined when the test leaves, also through a failed assertion.
  std::vector<std::jthread> readers;
  for (int i = 0; i < 2; ++i) {
    // Two threads authenticate the same token in a loop until stopped, racing every update below.
    readers.emplace_back([&](std::stop_token stop) {
      while (!stop.stop_requested()) EXPECT_TRUE(processor_->Authenticate(token));
    });
  }
  // Each round moves the user between two branches; a read that raced with the change must
  // not bring the old list back.
  for (int round = 0; round < 20; ++round) {
    // Round 0 allows p3, round 1 p1, and so on, alternating.
    const auto port = round % 2 ? tree.p1 : tree.p3;
    user.AccessConfig->AllowedDeviceIDs = {port->DeviceID()};
    ASSERT_TRUE(processor_->UpdateUser(user));
    auto session = processor_->Authenticate(token);
    ASSERT_TRUE(session);
    const auto& allowed = session->User->AccessConfig->AllowedDeviceIDs;
    // Checked with find rather than equality, because the stored list also holds the devices above
    // the port.
    EXPECT_NE(std::ranges::find(allowed, port->DeviceID()), allowed.end()) << "round " << round;
  }
}

TEST_F(AuthTest, EmptySecretSignsNoTokenAndStoresNoSession) {
  // The user is created through the processor from SetUp, before it is replaced.
  CreateUser("nosecret", "nosecret-pw");
  // The replacement keeps sink_ and sessions_, so the counts below see what this processor did.
  processor_ = MakeProcessor("");
  auto response = processor_->Login({.Username = "nosecret", .Password = "nosecret-pw"});
  ASSERT_FALSE(response);
  EXPECT_EQ(response.error(), ErrUnauthorized);
  EXPECT_EQ(sink_->Count("unable to generate jwt"), 1u);
  // A log-in whose token cannot be signed stores no session.
  EXPECT_EQ(sessions_->Size(), 0u);
}

}  // namespace
}  // namespace norvane::api
