// Health, version and debug pages, and the access log with its fields, levels and the secrets
// it must never carry.

#include <dirent.h>

#include <fstream>
#include <sstream>

#include "api/http/http_test_base.hpp"

namespace norvane::api::http {
namespace {

using testing::LogEntry;

// This fixture has no setup of its own, so each test starts the server itself: health needs its
// own dependency set and the debug tests need their own options.
class SystemRoutes : public testing::HttpTest {};

TEST_F(SystemRoutes, HealthReportsEveryDependencyWhateverItsState) {
  // A database connection that has been closed: its check fails like an unreachable server's.
  auto closed = storage::db::DB::New(database_->Options(), log::Discard(), "test", "test");
  ASSERT_TRUE(closed);
  std::shared_ptr<storage::db::DB> closed_db(std::move(*closed));
  closed_db->Close();
  ASSERT_FALSE(closed_db->Check());
  // There are three entries: a working database, a closed one and a null dependency. The answer
  // must still be 200 and report all three.
  StartServer(Options(), Dependencies{{"postgresql", DependencyOf(db_)},
                                      {"closed", DependencyOf(closed_db)},
                                      {"missing", nullptr}});
  auto response = Client().Get("/health");
  ASSERT_EQ(response.Status, 200);
  EXPECT_EQ(response.Header("Content-Type"), "application/json");
  auto report = response.Json().as_object();
  // There are exactly three keys, so the report holds only the dependencies passed in.
  EXPECT_EQ(report.size(), 3u);
  // The entry is serialized whole, so a healthy dependency carries no error_description key at
  // all.
  EXPECT_EQ(boost::json::serialize(report.at("postgresql")), R"({"status":true})");
  EXPECT_EQ(report.at("closed").at("status"), false);
  // The closed connection's error text is not fixed; it is only checked to be non-empty.
  EXPECT_FALSE(report.at("closed").at("error_description").as_string().empty());
  // A null dependency is not checked; it gets this fixed description instead.
  EXPECT_EQ(boost::json::serialize(report.at("missing")),
            R"({"status":false,"error_description":"Incorrect dependency"})");
}

TEST_F(SystemRoutes, VersionIsTheInformationText) {
  StartServer();
  auto response = Client().Get("/version");
  EXPECT_EQ(response.Status, 200);
  EXPECT_EQ(response.Body, "norvane: version text");
  EXPECT_EQ(response.Header("Content-Type"), "text/plain; charset=utf-8");
}

TEST_F(SystemRoutes, DebugPagesShowThisProcess) {
  StartServer();
  std::ifstream cmdline_file("/proc/self/cmdline", std::ios::binary);
  std::string cmdline((std::istreambuf_iterator<char>(cmdline_file)), {});
  // Arguments in /proc/self/cmdline are NUL-terminated. Dropping the last NUL gives the arguments
  // separated by NULs, which is what the page is expected to return.
  cmdline.pop_back();
  EXPECT_EQ(Client().Get("/debug/pprof/cmdline").Body, cmdline);

  auto threads = Client().Get("/debug/pprof/goroutine");
  ASSERT_EQ(threads.Status, 200);
  // Every thread of this process by its id, the server's own among them.
  if (DIR* dir = ::opendir("/proc/self/task")) {
    while (dirent* entry = ::readdir(dir)) {
      if (entry->d_name[0] == '.') continue;
      // The leading newline and trailing tab make each id match as a whole field at the start of a
      // line, not as part of a longer number.
      EXPECT_NE(threads.Body.find("\n" + std::string(entry->d_name) + "\t"), std::string::npos)
          << entry->d_name;
    }
    ::closedir(dir);
  }

  auto memory = Client().Get("/debug/pprof/heap");
  ASSERT_EQ(memory.Status, 200);
  for (std::string_view key : {"VmRSS:", "VmSize:", "in_use: "}) {
    EXPECT_NE(memory.Body.find(key), std::string::npos) << key;
  }
  auto index = Client().Get("/debug/pprof/");
  EXPECT_EQ(index.Status, 200);
  EXPECT_NE(index.Body.find("href=\"heap\""), std::string::npos);
  // These three pages exist but answer 501, while allocs answers 404. Not implemented is kept
  // apart from unknown.
  for (std::string_view page : {"profile", "symbol", "trace"}) {
    EXPECT_EQ(Client().Get("/debug/pprof/" + std::string(page)).Status, 501) << page;
  }
  EXPECT_EQ(Client().Get("/debug/pprof/allocs").Status, 404);
}

// With DebugMode off, even the index page answers 404, just like an unknown route.
TEST_F(SystemRoutes, DebugPagesExistOnlyInDebugMode) {
  auto o = Options();
  o.DebugMode = false;
  StartServer(o);
  for (std::string_view page : {"/debug/pprof/", "/debug/pprof/cmdline", "/debug/pprof/heap"}) {
    EXPECT_EQ(Client().Get(page).Status, 404) << page;
  }
}

class AccessLog : public testing::HttpTest {
 protected:
  void SetUp() override {
    HttpTest::SetUp();
    StartServer();
  }
  // The response entry of the request whose request_uri is `uri`.
  LogEntry ResponseOf(std::string_view uri) {
    // A response entry is any entry for the URI whose message is not exactly "Request", because
    // response messages vary ("Response", "Response: <text>", "Response no content"). The first
    // match is returned.
    for (const auto& e : http_sink_->Entries()) {
      if (e.Field("request_uri") == uri && e.message != "Request") return e;
    }
    // An empty entry comes back after the recorded failure, so the calling test goes on and its
    // field checks fail too.
    ADD_FAILURE() << "no response entry for " << uri;
    return {};
  }
  LogEntry RequestOf(std::string_view uri) {
    for (const auto& e : http_sink_->With("Request")) {
      if (e.Field("request_uri") == uri) return e;
    }
    ADD_FAILURE() << "no request entry for " << uri;
    return {};
  }
};

TEST_F(AccessLog, EveryAnswerHasItsEntryAndLevel) {
  const std::string token = LogInAs("operator");
  // Clearing the sink drops the entries of the login above, so each lookup below finds only the
  // requests sent here.
  http_sink_->Clear();
  Client().Get("/version");
  Client().Get("/health?verbose=1");
  Client().Get("/v1/users/token");
  Client().Delete("/v1/events/remove/987654321", token);
  Client().Delete("/v1/events/remove/0", token);
  Client().Get("/nothing");
  // The form fields are sent out of order. The logged request_body keeps them raw, and form_data
  // is expected sorted as "a=1&b=2".
  Client().Send(boost::beast::http::verb::post, "/v1/events/processed/0", "b=2&a=1",
                {{"Authorization", "Bearer " + token},
                 {"Content-Type", "application/x-www-form-urlencoded"}});

  struct Case {
    std::string_view uri;
    std::string_view message;
    log::Level level;
    std::string_view status;
  };
  // In these cases the level follows the status: 200, 204 and 404 at info, 401 at warn, 500 at
  // error. The plain-text answers carry their body in the message, while JSON answers are logged
  // as just "Response".
  const Case cases[] = {
      {"/version", "Response: norvane: version text", log::Level::kInfo, "200"},
      {"/health?verbose=1", "Response", log::Level::kInfo, "200"},
      {"/v1/users/token", "Response", log::Level::kWarn, "401"},
      {"/v1/events/remove/987654321", "Response no content", log::Level::kInfo, "204"},
      {"/v1/events/remove/0", "Response", log::Level::kError, "500"},
      {"/nothing", "Response: not found", log::Level::kInfo, "404"},
  };
  for (const auto& c : cases) {
    auto entry = ResponseOf(c.uri);
    EXPECT_EQ(entry.message, c.message) << c.uri;
    EXPECT_EQ(entry.level, c.level) << c.uri;
    EXPECT_EQ(entry.Field("status"), c.status) << c.uri;
    auto request = RequestOf(c.uri);
    // Request entries are logged at debug, whatever the later status.
    EXPECT_EQ(request.level, log::Level::kDebug) << c.uri;
    for (const auto* e : {&entry, &request}) {
      for (std::string_view key :
           {"method", "host", "proto", "remote_addr", "request_uri", "duration"}) {
        EXPECT_FALSE(e->Field(std::string(key)).empty()) << c.uri << " " << key;
      }
      EXPECT_EQ(e->Field("proto"), "HTTP/1.1");
    }
  }
  EXPECT_EQ(ResponseOf("/v1/users/token").Field("route"), "/v1/users/token");
  EXPECT_EQ(ResponseOf("/v1/users/token").Field("body"),
            R"({"error_type":"unauthorized","message":"","payload":null})");
  // The query is logged without its '?', while request_uri keeps it.
  EXPECT_EQ(ResponseOf("/health?verbose=1").Field("query_args"), "verbose=1");
  // route holds the matched pattern. For the token route that equals the path; for remove it is
  // the template with {event_id}.
  EXPECT_EQ(ResponseOf("/v1/events/remove/0").Field("route"), "/v1/events/remove/{event_id}");
  auto form = RequestOf("/v1/events/processed/0");
  EXPECT_EQ(form.Field("request_body"), "b=2&a=1");
  EXPECT_EQ(form.Field("form_data"), "a=1&b=2");
}

TEST_F(AccessLog, SecretsStayOutOfEveryEntry) {
  auto admin = CreateUser("admin");
  const std::string admin_token = LogIn(admin);
  // Each password and token passed to Remember joins the set searched for after the test. The
  // wrong password is included even though its login fails.
  Remember("NewUserPw77");
  Remember("ChangedPw88");
  auto created = Client().Put(
      "/v1/users",
      R"({"username":"carol","password":"NewUserPw77","enabled":true,"access":{"group":"operator"}})",
      admin_token);
  ASSERT_EQ(created.Status, 200);
  const std::string id(created.Json().at("id").as_string());
  ASSERT_EQ(
      Client()
          .Post("/v1/users",
                R"({"id":")" + id +
                    R"(","password":"ChangedPw88","enabled":true,"access":{"group":"operator"}})",
                admin_token)
          .Status,
      200);
  // Logging in with the changed password shows the update took effect, and it yields a token whose
  // text must then be masked.
  auto login = Client().Post("/v1/login", LogInBody("carol", "ChangedPw88"));
  ASSERT_EQ(login.Status, 200);
  const std::string carol_token(login.Json().at("token").as_string());
  Remember(carol_token);
  Client().Post("/v1/login", LogInBody("carol", "WrongPw99"));
  Remember("WrongPw99");
  Client().Get("/v1/ws/events/" + carol_token);
  Client().Get("/v1/ws//events/" + carol_token);
  Client().Get("/v1/ws/events/" + carol_token + "?x=" + carol_token);

  // The entries are there, without what they must not carry (the check after every test looks
  // for every password and token in every entry of both loggers).
  auto login_entries = 0;
  for (const auto& e : http_sink_->Entries()) {
    if (e.Field("route") == "/v1/login") {
      ++login_entries;
      EXPECT_EQ(e.Field("request_body"), "") << e.message;
      EXPECT_EQ(e.Field("body"), "") << e.message;
    }
    if (e.Field("route") == "/v1/users") {
      EXPECT_EQ(e.Field("request_body"), "") << e.message;
    }
    if (e.Field("request_uri").starts_with("/v1/ws")) {
      EXPECT_EQ(e.Field("request_uri"), "/v1/ws/events/***");
      EXPECT_EQ(e.Field("query_args"), "");
    }
  }
  // The count keeps the loop from passing on nothing: with no login entries, the field checks
  // above would never run.
  EXPECT_GE(login_entries, 6);
  // The failed login is recorded by the API logger under its own message, which does not contain
  // the password.
  EXPECT_GE(api_sink_->Count("wrong password specified"), 1u);
}

}  // namespace
}  // namespace norvane::api::http
