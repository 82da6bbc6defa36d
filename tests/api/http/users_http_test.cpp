// User administration and log-in over HTTP: statuses per route, who reads which record, and
// that a password never travels back.

#include "api/http/http_test_base.hpp"

namespace norvane::api::http {
namespace {

// Fixture that starts the HTTP server for each test and keeps the result of LogInAs("admin") in
// admin_, which the tests pass as the credential on every administrator call.
class UsersOverHttp : public testing::HttpTest {
 protected:
  // The base SetUp runs first and StartServer runs before LogInAs, so the administrator log-in is
  // made against the server this test started.
  void SetUp() override {
    HttpTest::SetUp();
    StartServer();
    admin_ = LogInAs("admin");
  }

  // Builds a create body by plain concatenation with no escaping, so arguments must not hold
  // quotes or backslashes. Both allowed lists are sent empty. For example, NewUserBody("alice",
  // "FirstPw11") gives a body with "username":"alice", "password":"FirstPw11" and group
  // "operator".
  static std::string NewUserBody(const std::string& username, const std::string& password,
                                 const std::string& group = "operator") {
    return R"({"username":")" + username + R"(","name":"N","surname":"S","password":")" + password +
           R"(","enabled":true,"access":{"group":")" + group +
           R"(","allowed_device_ids":[],"allowed_segment_ids":[]}})";
  }

  std::string admin_;
};

TEST_F(UsersOverHttp, CreateReadUpdateDelete) {
  Remember("FirstPw11");
  Remember("SecondPw22");
  // PUT creates the user; the reply carries the new id and never the password field, and the
  // default group comes back as sent.
  auto created = Client().Put("/v1/users", NewUserBody("alice", "FirstPw11"), admin_);
  ASSERT_EQ(created.Status, 200) << created.Body;
  const auto user = created.Json().as_object();
  const std::string id(user.at("id").as_string());
  EXPECT_FALSE(user.contains("password"));
  EXPECT_EQ(testing::Str(user.at("access").at("group")), "operator");

  // A second PUT with a taken username must give 409 and exactly this body, an empty message with
  // the username in the payload, even though the password differs.
  auto duplicate = Client().Put("/v1/users", NewUserBody("alice", "Other0000"), admin_);
  EXPECT_EQ(duplicate.Status, 409);
  EXPECT_EQ(duplicate.Body,
            R"({"error_type":"user_already_exists","message":"","payload":{"username":"alice"}})");

  auto read = Client().Get("/v1/users/id/" + id, admin_);
  EXPECT_EQ(read.Status, 200);
  EXPECT_EQ(testing::Str(read.Json().at("username")), "alice");

  auto list = Client().Get("/v1/users", admin_);
  ASSERT_EQ(list.Status, 200);
  // The listing is checked as raw text: the username must appear, and the word "password" must not
  // appear anywhere in it.
  EXPECT_NE(list.Body.find("\"alice\""), std::string::npos);
  EXPECT_EQ(list.Body.find("password"), std::string::npos);

  // POST updates: a new password, a new name.
  std::string update =
      R"({"id":")" + id +
      R"(","username":"alice","name":"Alice","password":"SecondPw22","enabled":true,"access":{"group":"operator"}})";
  // The update body has no surname and no allowed lists, yet must succeed. After it, the old
  // password is refused with 401 and only the new one logs in.
  auto updated = Client().Post("/v1/users", update, admin_);
  ASSERT_EQ(updated.Status, 200) << updated.Body;
  EXPECT_EQ(testing::Str(updated.Json().at("name")), "Alice");
  EXPECT_FALSE(updated.Json().as_object().contains("password"));
  EXPECT_EQ(Client().Post("/v1/login", LogInBody("alice", "FirstPw11")).Status, 401);
  auto login = Client().Post("/v1/login", LogInBody("alice", "SecondPw22"));
  ASSERT_EQ(login.Status, 200);
  const std::string token(login.Json().at("token").as_string());
  Remember(token);
  EXPECT_EQ(Client().Get("/v1/users/token", token).Status, 200);

  // Deleting gives 204, after which the record reads 404 and the token issued before the deletion
  // is refused with 401.
  EXPECT_EQ(Client().Delete("/v1/users/id/" + id, admin_).Status, 204);
  EXPECT_EQ(Client().Get("/v1/users/id/" + id, admin_).Status, 404);
  EXPECT_EQ(Client().Get("/v1/users/token", token).Status, 401);
}

// Every case must give 400 with error_type "parse_error" and the same fixed message, whether the
// missing part is the id or the access block, on create or on update.
TEST_F(UsersOverHttp, BodiesWithoutIdOrAccessAre400) {
  const std::string no_access = R"({"username":"bob","password":"BobPw1234","enabled":true})";
  Remember("BobPw1234");
  struct Case {
    std::string_view name;
    bool create;
    std::string body;
    std::string message;
  };
  const Case cases[] = {
      {"create_without_access", true, no_access, "user id or access config not specified"},
      {"update_without_id", false, R"({"username":"bob","access":{"group":"operator"}})",
       "user id or access config not specified"},
      {"update_without_access", false, R"({"id":"00000000-0000-4000-8000-000000000001"})",
       "user id or access config not specified"},
  };
  for (const auto& c : cases) {
    auto response = c.create ? Client().Put("/v1/users", c.body, admin_)
                             : Client().Post("/v1/users", c.body, admin_);
    EXPECT_EQ(response.Status, 400) << c.name;
    EXPECT_EQ(testing::Str(response.Json().at("error_type")), "parse_error") << c.name;
    EXPECT_EQ(testing::Str(response.Json().at("message")), c.message) << c.name;
  }
  // A username of the wrong JSON type is also 400, and the message must name the "username" field.
  auto garbled = Client().Put("/v1/users", R"({"username":5})", admin_);
  EXPECT_EQ(garbled.Status, 400);
  EXPECT_NE(std::string(garbled.Json().at("message").as_string()).find("username"),
            std::string::npos)
      << garbled.Body;
}

// Whatever id an operator asks for, whether another user's, its own or text that is not a UUID,
// the reply is 200 with the caller's own record.
TEST_F(UsersOverHttp, AnOperatorReadsOnlyItsOwnRecord) {
  const int64_t device = StoreDevice("operator's host");
  auto me = CreateUser("operator", {device});
  auto other = CreateUser("operator");
  const std::string token = LogIn(me);
  for (const std::string& id : {other.ID, me.ID, std::string("not-a-uuid")}) {
    auto response = Client().Get("/v1/users/id/" + id, token);
    EXPECT_EQ(response.Status, 200) << id;
    EXPECT_EQ(testing::Str(response.Json().at("id")), me.ID) << id;
  }
  auto own = Client().Get("/v1/users/token", token);
  EXPECT_EQ(testing::Str(own.Json().at("id")), me.ID);
  // The device list given at creation comes back on the token route as a one-element array.
  EXPECT_EQ(own.Json().at("access").at("allowed_device_ids"), boost::json::array{device});
  // An administrator reads whom it names.
  auto by_admin = Client().Get("/v1/users/id/" + other.ID, admin_);
  EXPECT_EQ(testing::Str(by_admin.Json().at("id")), other.ID);
}

TEST_F(UsersOverHttp, AGroupChangeEndsTheSessionAndListsApplyAtOnce) {
  const int64_t device = StoreDevice("listed host");
  auto user = CreateUser("operator");
  const std::string token = LogIn(user);
  // Sends a full update for the same user. The devices argument is raw JSON array text pasted into
  // the body, for example "[" + id + "]" or "[]".
  auto update = [&](const std::string& group, const std::string& devices) {
    std::string body = R"({"id":")" + user.ID + R"(","username":")" + user.Username +
                       R"(","enabled":true,"access":{"group":")" + group +
                       R"(","allowed_device_ids":)" + devices + R"(,"allowed_segment_ids":[]}})";
    return Client().Post("/v1/users", body, admin_);
  };
  // Changing only the device list keeps the session alive, and the new list shows at once on the
  // old token. Changing the group to admin makes that token give 401.
  ASSERT_EQ(update("operator", "[" + std::to_string(device) + "]").Status, 200);
  auto still = Client().Get("/v1/users/token", token);
  ASSERT_EQ(still.Status, 200);
  EXPECT_EQ(still.Json().at("access").at("allowed_device_ids"), boost::json::array{device});
  ASSERT_EQ(update("admin", "[]").Status, 200);
  EXPECT_EQ(Client().Get("/v1/users/token", token).Status, 401);
  // Logging in again gives the rights of the new group.
  EXPECT_EQ(Client().Get("/v1/users", LogIn(user)).Status, 200);
}

}  // namespace
}  // namespace norvane::api::http
