// The door of the API: which routes exist, who may call them, and what the session check makes
// of every form of token.

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include "api/http/http_test_base.hpp"
#include "types/sessions/token.hpp"
#include "util/crypto.hpp"

namespace norvane::api::http {
namespace {

namespace bhttp = boost::beast::http;
using bhttp::verb;
using testing::HttpHeaders;

// Checks the routing layer in front of the handlers. It covers the route table, the access rule
// each route applies to anonymous, operator and administrator callers, the exact bearer-token
// form, the log-in exemption, path cleaning, and the statuses for unknown paths and methods.
// Refusals are compared byte for byte with the fixed unauthorized and forbidden bodies defined
// first. Token tests alter JWTs built from a real log-in's claims and show each altered form is
// refused while the genuine token still works. The last two tests call the free helpers CleanPath
// and ParseInt64 directly, without a server.
constexpr std::string_view kUnauthorizedBody =
    R"({"error_type":"unauthorized","message":"","payload":null})";
// Same shape as kUnauthorizedBody: both carry an empty message and a null payload, so any added
// detail fails the byte comparison.
constexpr std::string_view kForbiddenBody =
    R"({"error_type":"forbidden","message":"","payload":null})";
// A well-formed user id that no test creates, for routes that need an id naming nobody.
constexpr std::string_view kMissingUser = "00000000-0000-4000-8000-00000000dead";

// Only starts the server; each test logs in the users it needs.
class Routing : public testing::HttpTest {
 protected:
  void SetUp() override {
    HttpTest::SetUp();
    StartServer();
  }
};

// Every route of the table, with what an anonymous caller, an operator and an administrator get
// (the WebSocket route takes the caller's token in its path), called without a body and with
// ids that name nothing. Routes whose operations are not built yet answer 501 behind the same
// access checks.
TEST_F(Routing, EveryRouteAnswersWithItsAccessRule) {
  // route is the pattern as the server's table lists it, and path is the concrete target sent; the
  // three ints are the expected statuses per caller.
  struct Row {
    std::optional<verb> method;  // empty: any method (tried with GET)
    std::string_view route;
    std::string path;
    int anonymous, operator_, admin;
  };
  const std::string missing(kMissingUser);
  // Statuses past the access check are what the handlers make of an empty body and an id naming
  // nothing: e.g. 400 for an add without a body, 404 or 500 for a missing record, 204 for deleting
  // one that is absent.
  const std::vector<Row> rows{
      {verb::get, "/health", "/health", 200, 200, 200},
      {verb::get, "/version", "/version", 200, 200, 200},
      {verb::get, "/metrics", "/metrics", 200, 200, 200},
      {verb::get, "/openapi.json", "/openapi.json", 200, 200, 200},
      {{}, "/main", "/main/", 200, 200, 200},
      {{}, "/", "/", 301, 301, 301},
      {{}, "/debug/pprof/", "/debug/pprof/", 200, 200, 200},
      {{}, "/debug/pprof/cmdline", "/debug/pprof/cmdline", 200, 200, 200},
      {{}, "/debug/pprof/profile", "/debug/pprof/profile", 501, 501, 501},
      {{}, "/debug/pprof/symbol", "/debug/pprof/symbol", 501, 501, 501},
      {{}, "/debug/pprof/trace", "/debug/pprof/trace", 501, 501, 501},

      {verb::get, "/v1/devices/{id}", "/v1/devices/1", 401, 404, 404},
      {verb::delete_, "/v1/devices/{id}", "/v1/devices/1", 401, 403, 500},
      {verb::post, "/v1/devices/{type}", "/v1/devices/icmp", 401, 403, 400},
      {verb::get, "/v1/devices/", "/v1/devices/", 401, 200, 200},
      {verb::get, "/v1/devices/{id}/subdevices/reload", "/v1/devices/1/subdevices/reload", 401, 403,
       500},
      {verb::get, "/v1/devices/{id}/service", "/v1/devices/1/service", 401, 500, 500},
      {verb::get, "/v1/devices/{id}/alarms/deactivate", "/v1/devices/1/alarms/deactivate", 401, 500,
       500},
      {verb::post, "/v1/devices/{id}/command/perform", "/v1/devices/1/command/perform", 401, 400,
       400},

      {verb::get, "/v1/events/all", "/v1/events/all", 401, 200, 200},
      {verb::get, "/v1/events/new/all", "/v1/events/new/all", 401, 200, 200},
      {verb::get, "/v1/events/export", "/v1/events/export", 401, 200, 200},
      {verb::get, "/v1/events/filter/values", "/v1/events/filter/values", 401, 200, 200},
      {verb::post, "/v1/events/processed/{event_id}", "/v1/events/processed/987654321", 401, 500,
       500},
      {verb::delete_, "/v1/events/remove/{event_id}", "/v1/events/remove/987654321", 401, 204, 204},

      {verb::get, "/v1/segments/get/{segment_id}", "/v1/segments/get/1", 401, 500, 500},
      {verb::delete_, "/v1/segments/remove/{segment_id}", "/v1/segments/remove/1", 401, 403, 204},
      {verb::post, "/v1/segments/add", "/v1/segments/add", 401, 403, 400},
      {verb::get, "/v1/segments/all", "/v1/segments/all", 401, 200, 200},
      {verb::get, "/v1/segments/{id}/alarms/deactivate", "/v1/segments/1/alarms/deactivate", 401,
       500, 500},
      {verb::post, "/v1/monitoring/force", "/v1/monitoring/force", 401, 204, 204},

      {verb::get, "/v1/plans/all", "/v1/plans/all", 401, 200, 200},
      {verb::post, "/v1/plans/add", "/v1/plans/add", 401, 403, 400},
      {verb::get, "/v1/plans/get/{plan_id}", "/v1/plans/get/1", 401, 500, 500},
      {verb::delete_, "/v1/plans/remove/{plan_id}", "/v1/plans/remove/1", 401, 403, 500},
      {verb::post, "/v1/plans/images/upload/{plan_id}", "/v1/plans/images/upload/1", 401, 403, 400},
      {verb::delete_, "/v1/plans/objects/remove/{plan_obj_id}", "/v1/plans/objects/remove/1", 401,
       403, 204},
      {verb::get, "/v1/plans/images/get", "/v1/plans/images/get/none.png", 401, 404, 404},

      // A plain request that asks for no upgrade gets the WebSocket layer's refusal.
      {{}, "/v1/ws/events/{token}", "/v1/ws/events/{token}", 401, 400, 400},

      {verb::post, "/v1/commands", "/v1/commands", 401, 403, 400},
      {verb::get, "/v1/commands", "/v1/commands", 401, 200, 200},
      {verb::get, "/v1/commands/{id}", "/v1/commands/c1", 401, 500, 500},
      {verb::put, "/v1/commands/{id}", "/v1/commands/c1", 401, 403, 400},
      {verb::delete_, "/v1/commands/{id}", "/v1/commands/c1", 401, 403, 204},
      {verb::get, "/v1/commands/{command_id}/change_state", "/v1/commands/c1/change_state", 401,
       500, 500},
      {verb::get, "/v1/commands/list/available", "/v1/commands/list/available", 401, 200, 200},

      {verb::post, "/v1/users", "/v1/users", 401, 403, 400},
      {verb::put, "/v1/users", "/v1/users", 401, 403, 400},
      {verb::get, "/v1/users", "/v1/users", 401, 403, 200},
      {verb::get, "/v1/users/token", "/v1/users/token", 401, 200, 200},
      {verb::get, "/v1/users/id/{id}", "/v1/users/id/" + missing, 401, 200, 404},
      {verb::delete_, "/v1/users/id/{id}", "/v1/users/id/" + missing, 401, 403, 204},
      {verb::post, "/v1/login", "/v1/login", 400, 400, 400},
      {verb::post, "/v1/service/update", "/v1/service/update", 401, 403, 400},
  };

  // The table above covers the server's table exactly.
  const auto& routes = server_->Router().Routes();
  // Equal sizes plus every server route being found in rows make the two tables match, provided
  // rows holds no duplicate.
  EXPECT_EQ(routes.size(), rows.size());
  for (const auto& route : routes) {
    bool listed = std::any_of(rows.begin(), rows.end(), [&](const Row& row) {
      // row.method is compared with route.Method as it is, so a route taking any method must be
      // listed with an empty method.
      return row.method == route.Method && row.route == route.Path;
    });
    EXPECT_TRUE(listed) << route.Path;
  }

  const std::string operator_token = LogInAs("operator");
  const std::string admin_token = LogInAs("admin");
  for (const auto& row : rows) {
    // Each row is tried three times; the anonymous caller's empty token means no Authorization
    // header at all.
    for (auto [who, token, want] : {std::tuple{"anonymous", std::string(), row.anonymous},
                                    std::tuple{"operator", operator_token, row.operator_},
                                    std::tuple{"admin", admin_token, row.admin}}) {
      std::string path = row.path;
      // The seven characters replaced are exactly "{token}"; the anonymous caller puts "none"
      // there, so the session check meets an unknown token instead of an empty segment.
      if (auto at = path.find("{token}"); at != std::string::npos) {
        path.replace(at, 7, token.empty() ? "none" : token);
      }
      // No body is sent, and rows without a method are sent as GET.
      auto response = Client().Send(row.method.value_or(verb::get), path, {},
                                    token.empty() ? HttpHeaders{} : testing::Bearer(token));
      EXPECT_EQ(response.Status, want) << who << " " << row.route << " " << response.Body;
      // Every 401 and 403 must carry exactly the fixed body, whichever route refused.
      if (want == 401) {
        EXPECT_EQ(response.Body, kUnauthorizedBody) << who << " " << row.route;
      }
      if (want == 403) {
        EXPECT_EQ(response.Body, kForbiddenBody) << who << " " << row.route;
      }
      // Unbuilt /v1 operations answer 501 with the unknown_error body; the /debug/pprof 501s are
      // not checked for a body.
      if (want == 501 && row.route.starts_with("/v1")) {
        EXPECT_EQ(testing::Str(response.Json().at("error_type")), "unknown_error") << row.route;
      }
    }
  }
}

TEST_F(Routing, NoSessionIsExactly401WithTheUnauthorizedBody) {
  auto response = Client().Get("/v1/users/token");
  EXPECT_EQ(response.Status, 401);
  // The refusal is JSON with a Content-Type of exactly application/json, with nothing appended.
  EXPECT_EQ(response.Header("Content-Type"), "application/json");
  EXPECT_EQ(response.Body, kUnauthorizedBody);
}

TEST_F(Routing, OnlyTheExactBearerFormCarriesAToken) {
  const std::string token = LogInAs("operator");
  struct Case {
    std::string_view name;
    std::optional<std::string> authorization;
    int status;
  };
  // Only a capital-B Bearer, one space and the whole token pass; a change of case, spacing or
  // scheme, a token split by a space, or a missing token all give 401.
  const Case cases[] = {
      {"exact", "Bearer " + token, 200},
      {"no_header", std::nullopt, 401},
      {"lower_case_scheme", "bearer " + token, 401},
      {"upper_case_scheme", "BEARER " + token, 401},
      {"two_spaces", "Bearer  " + token, 401},
      {"token_with_a_space", "Bearer " + token.substr(0, 10) + " " + token.substr(10), 401},
      {"scheme_only", "Bearer", 401},
      {"empty_token", "Bearer ", 401},
      {"other_scheme", "Basic " + token, 401},
      {"token_alone", token, 401},
  };
  for (const auto& c : cases) {
    HttpHeaders headers;
    // nullopt sends no Authorization header at all, unlike scheme_only and empty_token, which send
    // one with nothing usable in it.
    if (c.authorization) headers.emplace_back("Authorization", *c.authorization);
    auto response = Client().Send(verb::get, "/v1/users/token", {}, headers);
    EXPECT_EQ(response.Status, c.status) << c.name;
  }
}

TEST_F(Routing, LogInIsExemptOnlyWithoutAQueryString) {
  auto user = CreateUser("operator");
  const std::string body = LogInBody(user.Username, passwords_[user.Username]);
  // Each target is close to /v1/login but not it: an empty query, a real query and a doubled
  // slash.
  for (std::string_view target : {"/v1/login?", "/v1/login?next=/main", "/v1//login"}) {
    auto response = Client().Post(target, body);
    if (target == "/v1//login") {
      // Not the exact URI either, but an unclean path is sent to the clean one first.
      EXPECT_EQ(response.Status, 301) << target;
      EXPECT_EQ(response.Header("Location"), "/v1/login");
      continue;
    }
    // With any query string the log-in route loses its exemption, so the anonymous post meets the
    // session check and gets 401 even with good credentials.
    EXPECT_EQ(response.Status, 401) << target;
    EXPECT_EQ(response.Body, kUnauthorizedBody) << target;
  }
  // The exact URI with no query logs in, and the new token is handed to Remember.
  auto response = Client().Post("/v1/login", body);
  EXPECT_EQ(response.Status, 200) << response.Body;
  Remember(std::string(response.Json().at("token").as_string()));
}

TEST_F(Routing, WebSocketRouteAuthenticatesByThePathTokenAlone) {
  const std::string good = LogInAs("operator");
  // A valid header does not help a bad path token; a bad header does not hurt a good one.
  auto bad_path = Client().Send(verb::get, "/v1/ws/events/not-a-token", {}, testing::Bearer(good));
  // The refusal is the same fixed unauthorized body as on routes that read the header.
  EXPECT_EQ(bad_path.Status, 401);
  EXPECT_EQ(bad_path.Body, kUnauthorizedBody);
  auto good_path =
      Client().Send(verb::get, "/v1/ws/events/" + good, {}, testing::Bearer("not-a-token"));
  // Past the session check; the WebSocket layer refuses what is no upgrade request.
  EXPECT_EQ(good_path.Status, 400);
  // Any method reaches the route.
  EXPECT_EQ(Client().Send(verb::post, "/v1/ws/events/" + good).Status, 400);
}

TEST_F(Routing, UnknownPathsMethodsAndUncleanPaths) {
  struct Case {
    std::string_view name;
    verb method;
    std::string_view target;
    int status;
    std::string_view location;  // for 301
  };
  // location is read only for 301 cases. Cleaning precedes route lookup, so unclean paths redirect
  // even on routes needing a session, and a query string survives the redirect. An encoded %2e%2e
  // counts as a dot-dot segment. /v1/devices is not matched to /v1/devices/ and gets 404.
  const Case cases[] = {
      {"root_goes_to_main", verb::get, "/", 301, "/main"},
      {"root_with_any_method", verb::delete_, "/", 301, "/main"},
      {"file_at_the_root", verb::get, "/favicon.ico", 404, ""},
      {"unknown_api_path", verb::get, "/v1/nothing", 404, ""},
      {"devices_without_slash", verb::get, "/v1/devices", 404, ""},
      {"known_path_other_method", verb::put, "/health", 405, ""},
      // The method check comes before the session check: no token, still 405.
      {"api_path_other_method", verb::patch, "/v1/users/token", 405, ""},
      {"doubled_slash", verb::get, "/v1//users/token", 301, "/v1/users/token"},
      {"dot_segment", verb::get, "/v1/./events/all?begin=1&end=2", 301,
       "/v1/events/all?begin=1&end=2"},
      {"dot_dot_segment", verb::get, "/v1/events/x/../all", 301, "/v1/events/all"},
      {"encoded_dot_dot", verb::get, "/main/%2e%2e/version", 301, "/version"},
      {"trailing_slash_kept", verb::get, "/main//sub/", 301, "/main/sub/"},
  };
  // No token is sent in any case, so none of these answers depends on a session.
  for (const auto& c : cases) {
    auto response = Client().Send(c.method, c.target);
    EXPECT_EQ(response.Status, c.status) << c.name << " " << response.Body;
    if (c.status == 301) {
      EXPECT_EQ(response.Header("Location"), c.location) << c.name;
    }
    if (c.status == 404) {
      // Unknown paths answer a plain "not found" body, not the JSON error shape.
      EXPECT_EQ(response.Body, "not found") << c.name;
    }
    if (c.status == 405) {
      // 405 has an empty body but a non-empty Allow header.
      EXPECT_EQ(response.Body, "") << c.name;
      EXPECT_FALSE(response.Header("Allow").empty()) << c.name;
    }
  }
}

TEST_F(Routing, ForgedTokensAre401) {
  auto user = CreateUser("admin");
  const std::string token = LogIn(user);
  ASSERT_FALSE(token.empty());
  // Parsing with the test secret gives the real claims, which the altered tokens below start from.
  auto claims = types::ParseTokenFromJwt(token, testing::kHttpTokenSecret);
  ASSERT_TRUE(claims);
  // The middle part of the JWT, between the first and the last dot, is the encoded claims; the alg
  // none form reuses it unchanged.
  const std::string payload =
      token.substr(token.find('.') + 1, token.rfind('.') - token.find('.') - 1);

  // A header declaring no algorithm, the real claims and an empty signature.
  const std::string alg_none =
      crypto::Base64UrlEncode(R"({"alg":"none","typ":"JWT"})") + "." + payload + ".";
  types::Token forged = *claims;
  // The same claims signed with a different secret.
  auto other_secret = forged.JWT("some-other-secret");
  // Signed correctly with the test secret but naming a session id no log-in produced, so only the
  // session lookup can refuse it.
  forged.SessionID = "NeverStoredSession0123456789abcdefghijklmnopqrstuvw";
  auto never_stored = forged.JWT(testing::kHttpTokenSecret);
  // Claims switched to another user in the admin group and re-encoded between the original header
  // and signature, so the signature no longer matches the payload.
  types::Token promoted = *claims;
  promoted.Group = "admin";
  promoted.UserID = "00000000-0000-4000-8000-000000000001";
  const std::string tampered = token.substr(0, token.find('.') + 1) +
                               crypto::Base64UrlEncode(boost::json::serialize(ToJson(promoted))) +
                               token.substr(token.rfind('.'));
  ASSERT_TRUE(other_secret && never_stored);
  for (const auto& [name, forgery] :
       {std::pair{"alg_none", alg_none}, std::pair{"other_secret", *other_secret},
        std::pair{"never_stored_session", *never_stored}, std::pair{"tampered_claims", tampered},
        std::pair{"garbage", std::string("a.b.c")}}) {
    Remember(forgery);
    auto response = Client().Get("/v1/users", forgery);
    EXPECT_EQ(response.Status, 401) << name;
    EXPECT_EQ(response.Body, kUnauthorizedBody) << name;
  }
  // The genuine token still reaches the admin-only user list, so the 401s come from the altered
  // tokens and not from the route.
  EXPECT_EQ(Client().Get("/v1/users", token).Status, 200);
}

TEST_F(Routing, DisabledUserIsRefused) {
  auto user = CreateUser("operator", {}, {}, /*enabled=*/false);
  // The right and a wrong password give the same 403 and forbidden body, so the answer does not
  // show whether the password of a disabled account was right.
  for (const std::string& password : {passwords_[user.Username], std::string("wrong")}) {
    auto response = Client().Post("/v1/login", LogInBody(user.Username, password));
    EXPECT_EQ(response.Status, 403);
    EXPECT_EQ(response.Body, kForbiddenBody);
  }
  // Disabled after logging in: refused from the next request on.
  auto active = CreateUser("operator");
  const std::string token = LogIn(active);
  ASSERT_EQ(Client().Get("/v1/users/token", token).Status, 200);
  active.Enabled = false;
  active.Password.clear();
  // The user is disabled through the processor rather than over HTTP, while its token from before
  // stays in use.
  ASSERT_TRUE(processor_->UpdateUser(active));
  auto response = Client().Get("/v1/users/token", token);
  // Either refusal is accepted for a token whose user was disabled after logging in.
  EXPECT_TRUE(response.Status == 401 || response.Status == 403) << response.Status;
}

TEST_F(Routing, LogInFailures) {
  auto user = CreateUser("operator");
  struct Case {
    std::string_view name;
    std::string body;
    int status;
  };
  // Credentials that fail answer 401; a body that is not a JSON object with string fields answers
  // 400.
  const Case cases[] = {
      {"unknown_user", LogInBody("nobody-here", "whatever"), 401},
      {"wrong_password", LogInBody(user.Username, "wrong"), 401},
      {"empty_body", "", 400},
      {"not_json", "username=x", 400},
      {"array", "[]", 400},
      {"wrong_types", R"({"username":1,"password":true})", 400},
  };
  for (const auto& c : cases) {
    auto response = Client().Post("/v1/login", c.body);
    EXPECT_EQ(response.Status, c.status) << c.name << " " << response.Body;
    auto json = response.Json();
    // Both kinds carry an empty message, so the answer does not say which part of the credentials
    // was wrong.
    EXPECT_EQ(testing::Str(json.at("error_type")), c.status == 401 ? "unauthorized" : "parse_error")
        << c.name;
    EXPECT_EQ(testing::Str(json.at("message")), "") << c.name;
  }
}

TEST(CleanPath, RemovesEmptyAndDotSegmentsKeepingATrailingSlash) {
  struct Case {
    std::string_view in, out;
  };
  // Every result starts with a slash, and ".." never climbs above the root. A trailing slash
  // survives only when the input ended with one after a segment; a trailing dot segment leaves
  // none, so /a/b/. becomes /a/b.
  for (const auto& c : {Case{"/", "/"}, Case{"", "/"}, Case{"/a/b", "/a/b"}, Case{"/a//b", "/a/b"},
                        Case{"/a/./b/", "/a/b/"}, Case{"/a/../../b", "/b"}, Case{"/..", "/"},
                        Case{"/a/..", "/"}, Case{"/a/../", "/"}, Case{"a/b", "/a/b"},
                        Case{"/a/b/.", "/a/b"}, Case{"/devices/", "/devices/"}}) {
    EXPECT_EQ(CleanPath(c.in), c.out) << c.in;
  }
}

TEST(ParseInt64, AcceptsBaseTenWithSignAndNothingElse) {
  struct Case {
    std::string_view in;
    int64_t out;
  };
  // Only an optional sign followed by decimal digits is accepted. Empty input, surrounding space,
  // hex, a fraction, a doubled sign or a value one past INT64_MAX all yield 0, so a result of 0
  // does not tell a failure from a parsed zero.
  for (const auto& c :
       {Case{"42", 42}, Case{"-7", -7}, Case{"+7", 7}, Case{"0", 0}, Case{"", 0}, Case{"abc", 0},
        Case{"12abc", 0}, Case{" 1", 0}, Case{"0x10", 0}, Case{"+-1", 0}, Case{"1.5", 0},
        Case{"9223372036854775807", INT64_MAX}, Case{"9223372036854775808", 0}}) {
    EXPECT_EQ(ParseInt64(c.in), c.out) << c.in;
  }
}

}  // namespace
}  // namespace norvane::api::http
