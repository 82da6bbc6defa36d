// The audit trail: every route that changes something writes one entry naming who did what to
// which object from where and how it ended, and never a secret.

#include "api/http/audit.hpp"

#include "api/http/http_test_base.hpp"
#include "api/http/routes.hpp"

namespace norvane::api::http {
namespace {

// Every /v1/ route with a method must either carry an audit action, or be a GET, or be exempt:
// log-in routes and the forced monitoring run.
TEST(AuditTable, CoversEveryChangingRouteAndNamesOnlyRealOnes) {
  const auto routes = RouteTable(false);
  size_t audited = 0;
  for (const auto& route : routes) {
    // Routes outside /v1/ and routes without a method are not checked at all.
    if (!route.Path.starts_with("/v1/") || !route.Method) continue;
    const bool reads = *route.Method == bhttp::verb::get;
    const bool exempt = route.Access == AccessRule::kLogIn || route.Path == "/v1/monitoring/force";
    // An audited route counts toward the total even when it is a GET.
    if (!AuditAction(route).empty()) {
      ++audited;
    } else {
      EXPECT_TRUE(reads || exempt) << route.Path << " changes state without an audit entry";
    }
  }
  // GETs that change state (service mode, alarm resets, reload, rule switch) are audited too.
  EXPECT_EQ(audited, 23U) << "an audited route is missing from the route table";
}

class AuditOverHttp : public testing::HttpTest {
 protected:
  void SetUp() override {
    HttpTest::SetUp();
    StartServer();
  }

  // Expects exactly one audit entry, then clears the sink so that the next request starts from
  // zero. It returns an empty entry instead of indexing into an empty list.
  testing::LogEntry OnlyEntry() {
    auto entries = api_sink_->With(kAuditMessage);
    EXPECT_EQ(entries.size(), 1U);
    api_sink_->Clear();
    return entries.empty() ? testing::LogEntry{} : entries[0];
  }
};

TEST_F(AuditOverHttp, NamesWhoWhatObjectAddressAndOutcome) {
  const auto admin = CreateUser("admin");
  const std::string admin_token = LogIn(admin);
  const std::string operator_token = LogInAs("operator");
  const int64_t device = StoreDevice("Audited host");
  // Cleared so that the log-ins and the stored device leave nothing behind for OnlyEntry to count.
  api_sink_->Clear();

  // A created user: the object is the new id, the password stays out.
  Remember("CreatedPw4411");
  auto created = Client().Put(
      "/v1/users",
      R"({"username":"audited","password":"CreatedPw4411","enabled":true,"access":{"group":"operator"}})",
      admin_token);
  ASSERT_EQ(created.Status, 200) << created.Body;
  auto entry = OnlyEntry();
  EXPECT_EQ(entry.level, log::Level::kInfo);
  EXPECT_EQ(entry.Field("action"), "create user");
  EXPECT_EQ(entry.Field("object"), "id=" + testing::Str(created.Json().at("id")));
  EXPECT_EQ(entry.Field("user_id"), admin.ID);
  EXPECT_EQ(entry.Field("username"), admin.Username);
  // The address carries the client's port after the host.
  EXPECT_TRUE(entry.Field("remote_addr").starts_with("127.0.0.1:")) << entry.Field("remote_addr");
  EXPECT_EQ(entry.Field("outcome"), "success");
  EXPECT_EQ(entry.Field("status"), "200");

  struct Case {
    bhttp::verb method;
    std::string target;
    std::string token;
    std::string action, object, outcome, status;
  };
  const std::string id = std::to_string(device);
  // A refusal for lack of rights (403) or lack of a session (401) is "refused". An admin
  // acknowledging a missing event gets 500, which is "failed". An operator deleting a missing
  // event gets 204, which is "success". The object names the id from the path even when nothing
  // was found.
  const Case cases[] = {
      {bhttp::verb::delete_, "/v1/devices/" + id, operator_token, "delete device", "id=" + id,
       "refused", "403"},
      {bhttp::verb::delete_, "/v1/devices/" + id, "", "delete device", "id=" + id, "refused",
       "401"},
      {bhttp::verb::post, "/v1/events/processed/987654", admin_token, "acknowledge event",
       "event_id=987654", "failed", "500"},
      {bhttp::verb::delete_, "/v1/events/remove/987654", operator_token, "delete event",
       "event_id=987654", "success", "204"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target + " " + c.status);
    // Without a token the request carries no Authorization header, which yields the 401.
    auto answer =
        Client().Send(c.method, c.target, "",
                      c.token.empty() ? testing::HttpHeaders{} : testing::Bearer(c.token));
    EXPECT_EQ(std::to_string(answer.Status), c.status);
    entry = OnlyEntry();
    EXPECT_EQ(entry.Field("action"), c.action);
    EXPECT_EQ(entry.Field("object"), c.object);
    EXPECT_EQ(entry.Field("outcome"), c.outcome);
    EXPECT_EQ(entry.Field("status"), c.status);
  }

  // Reads leave no entry.
  EXPECT_EQ(Client().Get("/v1/devices/" + id, admin_token).Status, 200);
  // OnlyEntry cleared the sink after the last case, so any entry counted here would come from the
  // GET.
  EXPECT_EQ(api_sink_->Count(kAuditMessage), 0U);
}

}  // namespace
}  // namespace norvane::api::http
