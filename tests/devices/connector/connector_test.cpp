#include "devices/q5/connector/connector.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <boost/json.hpp>
#include <thread>

#include "devices/q5/connector/http_client.hpp"
#include "log/logger.hpp"
#include "support/log_capture.hpp"
#include "support/q5sim.hpp"

namespace norvane::devices::q5::connector {
namespace {

namespace json = boost::json;
using testing::Q5Sim;

constexpr std::string_view kScheme = R"({"circles": {
  "1": {"id": "1", "description": "Hall", "enabled": true, "status": "ok",
        "devices": {
          "5": {"type": "Velmar-GX", "enabled": true,
                "ports": {"0": {"id": 0}, "1": {"id": 1, "alarm": true}, "2": {"id": 2}},
                "options": {"ports": [{"channel_configuration": 3}, null]}},
          "x7": {"type": "Velmar-T11", "enabled": true, "ports": {"0": {"id": 0}}}
        }},
  "2": {"id": "2", "enabled": true, "status": "devices finding"}
}})";

/// The registry lives as long as the process, so every test names its own controllers.
int64_t NextControllerId() {
  static std::atomic<int64_t> next{1000};
  return next++;
}

class ConnectorTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(sim_.Running()); }

  /// Parameters of a fresh controller named after the test.
  ConnectorParams Params(std::string_view controller = "main") {
    return ConnectorParams{.Username = "admin",
                           .Password = "admin",
                           .Addr = sim_.ControllerUrl(controller),
                           .ConnectionTimeout = std::chrono::seconds(5),
                           .ControllerInternalID = NextControllerId()};
  }

  int64_t Count(std::string_view controller, std::string_view key) {
    return sim_.State(controller).at(key).as_int64();
  }

  json::array Commands(std::string_view controller) {
    return sim_.State(controller).at("commands").as_array();
  }

  Q5Sim sim_{kScheme};
};

TEST_F(ConnectorTest, DevicesOfOneTreeShareOneConnectorAndToken) {
  ConnectorParams params = Params();
  ConnectorParams same = params;
  EXPECT_EQ(GetConnector(params), GetConnector(same));
  ASSERT_TRUE(GetControllerSchema(params));
  ASSERT_TRUE(GetControllerSchema(same));
  ASSERT_TRUE(MakeAction(same, "1", 5, 1, commands::kRelayOn, kModelGX));
  EXPECT_EQ(Count("main", "logins"), 1);
  EXPECT_EQ(Count("main", "scheme_reads"), 2);

  ConnectorParams other_password = params;
  other_password.Password = "changed";
  auto first = GetConnector(params);
  auto replaced = GetConnector(other_password);
  EXPECT_NE(first, replaced);
  EXPECT_NE(GetConnector(params), replaced);
  EXPECT_NE(GetConnector(params), first) << "each call with other settings replaces it again";
}

TEST_F(ConnectorTest, ConcurrentReadsLogInOnce) {
  ConnectorParams params = Params();
  std::vector<std::thread> threads;
  std::atomic<int> failures{0};
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&] {
      for (int j = 0; j < 5; ++j) {
        if (!GetControllerSchema(params)) ++failures;
        if (!DeviceExistsInSchema(params, levels::kController, "", 0, "")) ++failures;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(failures, 0);
  EXPECT_EQ(Count("main", "logins"), 1);
  EXPECT_EQ(Count("main", "scheme_reads"), 40);
}

TEST_F(ConnectorTest, LoginAnswerWithoutExpiresLogsInEveryTime) {
  sim_.SetSettings("main", R"({"omit_expires": true})");
  ConnectorParams params = Params();
  ASSERT_TRUE(GetControllerSchema(params));
  ASSERT_TRUE(GetControllerSchema(params));
  ASSERT_TRUE(MakeAction(params, "1", 5, 0, commands::kRemoteControl, "Velmar-T11"));
  EXPECT_EQ(Count("main", "logins"), 3);
}

TEST_F(ConnectorTest, SchemeReadRepeatsOnceAfter401) {
  ConnectorParams params = Params();
  ASSERT_TRUE(GetControllerSchema(params));
  sim_.RevokeTokens("main");
  auto scheme = GetControllerSchema(params);
  ASSERT_TRUE(scheme) << scheme.error().Message();
  EXPECT_EQ(Count("main", "logins"), 2);
  EXPECT_EQ(Count("main", "scheme_reads"), 3);

  sim_.Reset("main");
  sim_.SetFaults("main", R"({"scheme": {"status": 401, "times": -1}})");
  auto refused = GetControllerSchema(params);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Message(), "Couldn't get scheme data: wrong status code: 401");
  EXPECT_EQ(Count("main", "scheme_reads"), 2) << "one read and one repeat";
  EXPECT_EQ(Count("main", "logins"), 1) << "the refused token is replaced once";
}

TEST_F(ConnectorTest, RefusedLoginDuringRepeatEndsTheRead) {
  ConnectorParams params = Params();
  ASSERT_TRUE(GetControllerSchema(params));
  sim_.RevokeTokens("main");
  sim_.SetSettings("main", R"({"password": "rotated"})");
  auto scheme = GetControllerSchema(params);
  ASSERT_FALSE(scheme);
  EXPECT_TRUE(scheme.error().Is(kErrUnauthorized));
}

struct LoginCase {
  std::string_view name;
  std::string_view fault;
  std::string_view expected;  // empty: the shared "unauthorized" value
};

class LoginFailure : public ConnectorTest, public ::testing::WithParamInterface<LoginCase> {};

TEST_P(LoginFailure, IsReported) {
  sim_.SetFaults("main", GetParam().fault);
  auto scheme = GetControllerSchema(Params());
  ASSERT_FALSE(scheme);
  if (GetParam().expected.empty()) {
    EXPECT_TRUE(scheme.error().Is(kErrUnauthorized)) << scheme.error().Message();
  } else {
    EXPECT_EQ(scheme.error().Message().substr(0, GetParam().expected.size()), GetParam().expected);
  }
  EXPECT_EQ(Count("main", "scheme_reads"), 0);
}

INSTANTIATE_TEST_SUITE_P(
    Statuses, LoginFailure,
    ::testing::Values(
        LoginCase{"bad_request", R"({"login": {"status": 400, "body": "no user"}})",
                  "Bad request: no user"},
        LoginCase{"unauthorized", R"({"login": {"status": 401}})", ""},
        LoginCase{"server_error", R"({"login": {"status": 500, "body": "boom"}})",
                  "Server error: boom"},
        LoginCase{"other_status", R"({"login": {"status": 418}})", "Unexpected status code: 418"},
        LoginCase{"malformed", R"({"login": {"malformed": true}})", "Couldn't unmarshal body: "},
        LoginCase{"empty_token", R"({"login": {"body": "{\"token\": \"\"}"}})",
                  "Missing auth token after success authorization"},
        LoginCase{"bad_expires", R"({"login": {"body": "{\"token\": \"t\", \"expires\": 5}"}})",
                  "Couldn't unmarshal body: "}),
    [](const auto& info) { return std::string(info.param.name); });

struct CommandCase {
  std::string_view name;
  std::string_view command;
  int64_t device_number;
  int64_t index;
  std::string_view sent;
};

class CommandMapping : public ConnectorTest, public ::testing::WithParamInterface<CommandCase> {};

TEST_P(CommandMapping, SendsTheControllerCommand) {
  const CommandCase& c = GetParam();
  auto st = MakeAction(Params(), "1", c.device_number, c.index, c.command, "Velmar-T12");
  ASSERT_TRUE(st) << st.error().Message();
  json::array commands = Commands("main");
  ASSERT_EQ(commands.size(), 1u);
  EXPECT_EQ(commands[0], json::parse(c.sent));
}

INSTANTIATE_TEST_SUITE_P(
    Table, CommandMapping,
    ::testing::Values(
        CommandCase{
            "relay_on", commands::kRelayOn, 5, 2,
            R"({"circle_id":"1","device_id":5,"command_name":"RelayOn","in_args":[2,0,0]})"},
        CommandCase{
            "relay_off_is_relay_on", commands::kRelayOff, 5, 2,
            R"({"circle_id":"1","device_id":5,"command_name":"RelayOn","in_args":[2,1,0]})"},
        CommandCase{
            "relay_invert", commands::kRelayInvert, 5, 3,
            R"({"circle_id":"1","device_id":5,"command_name":"RelayInvert","in_args":[3]})"},
        CommandCase{
            "remote_control", commands::kRemoteControl, 9, 0,
            R"({"circle_id":"1","device_id":9,"command_name":"RemoteControl","in_args":[0]})"},
        CommandCase{
            "device_number_low_byte", commands::kRemoteControl, 300, 1,
            R"({"circle_id":"1","device_id":44,"command_name":"RemoteControl","in_args":[1]})"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(ConnectorTest, UnsupportedCommandSendsNothing) {
  auto st = MakeAction(Params(), "1", 5, 0, "RelayToggle", kModelGX);
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Is(kErrUnsupportedCommand));
  EXPECT_TRUE(sim_.State("main").at("requests").as_array().empty());
}

TEST_F(ConnectorTest, Status500IsAcceptedOnlyForGX) {
  sim_.SetFaults("main", R"({"commands": {"status": 500, "body": "{\"out_arg\": 1}"}})");
  EXPECT_TRUE(MakeAction(Params(), "1", 5, 0, commands::kRelayOn, kModelGX));

  auto st = MakeAction(Params(), "1", 5, 0, commands::kRelayOn, "Velmar-T12");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(),
            "Couldn't get scheme data: wrong status code: 500 (body {\"out_arg\": 1})");

  sim_.SetFaults("main", R"({"commands": {"status": 500, "malformed": true}})");
  st = MakeAction(Params(), "1", 5, 0, commands::kRelayOn, kModelGX);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message().rfind("unable to parse response: ", 0), 0u)
      << st.error().Message();

  sim_.SetFaults("main", R"({"commands": {"status": 401}})");
  st = MakeAction(Params(), "1", 5, 0, commands::kRelayOn, kModelGX);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message().rfind("Couldn't get scheme data: wrong status code: 401", 0), 0u);
}

TEST_F(ConnectorTest, CommandLoginFailureIsWrapped) {
  sim_.SetFaults("main", R"({"login": {"status": 401}})");
  auto st = MakeAction(Params(), "1", 5, 0, commands::kRelayOn, kModelGX);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "unable to make action request: unauthorized");
  EXPECT_TRUE(st.error().Is(kErrUnauthorized));
}

TEST_F(ConnectorTest, LookupMapsFollowTheLastScheme) {
  ConnectorParams params = Params();
  EXPECT_FALSE(DeviceExistsInSchema(params, levels::kController, "", 0, ""));
  EXPECT_FALSE(GetControllerParams(params));
  ASSERT_TRUE(GetControllerSchema(params));

  EXPECT_TRUE(DeviceExistsInSchema(params, levels::kController, "", 0, ""));
  EXPECT_TRUE(DeviceExistsInSchema(params, levels::kCircle, "2", 0, ""));
  EXPECT_TRUE(DeviceExistsInSchema(params, levels::kDevice, "1", 5, ""));
  EXPECT_TRUE(DeviceExistsInSchema(params, levels::kPort, "1", 5, "2"));
  EXPECT_FALSE(DeviceExistsInSchema(params, levels::kDevice, "1", 6, ""));
  EXPECT_FALSE(DeviceExistsInSchema(params, levels::kPort, "1", 5, "3"));
  EXPECT_FALSE(DeviceExistsInSchema(params, "segment", "1", 5, ""));

  auto port0 = GetPortOptions(params, "1", 5, "0");
  ASSERT_TRUE(port0);
  EXPECT_EQ(port0->Params, model::DeviceConfigurationPortParams{3});
  auto port1 = GetPortOptions(params, "1", 5, "1");
  ASSERT_TRUE(port1);
  EXPECT_TRUE(port1->Port.Alarm);
  EXPECT_FALSE(port1->Params) << "a null options entry";
  auto port2 = GetPortOptions(params, "1", 5, "2");
  ASSERT_TRUE(port2);
  EXPECT_FALSE(port2->Params) << "beyond the options list";
  ASSERT_TRUE(GetControllerParams(params));
  EXPECT_TRUE(GetControllerParams(params)->SearchMode);

  sim_.PatchScheme("main", R"({"circles": {"2": null, "1": {"devices": {"5": null}}}})");
  ASSERT_TRUE(GetControllerSchema(params));
  EXPECT_FALSE(DeviceExistsInSchema(params, levels::kDevice, "1", 5, ""));
  EXPECT_FALSE(GetPortOptions(params, "1", 5, "0"));
  EXPECT_FALSE(GetControllerParams(params)->SearchMode);

  sim_.SetFaults("main", R"({"scheme": {"status": 500}})");
  ASSERT_FALSE(GetControllerSchema(params));
  EXPECT_TRUE(DeviceExistsInSchema(params, levels::kCircle, "1", 0, ""))
      << "a failed read keeps the last picture";
}

TEST_F(ConnectorTest, DeviceKeyThatIsNotANumberIsLeftOut) {
  ConnectorParams params = Params();
  ASSERT_TRUE(GetControllerSchema(params));
  for (int64_t number : {0, 7}) {
    EXPECT_FALSE(DeviceExistsInSchema(params, levels::kDevice, "1", number, ""));
    EXPECT_FALSE(DeviceExistsInSchema(params, levels::kPort, "1", number, "0"));
  }
}

TEST_F(ConnectorTest, BrokenSchemeAnswersAreErrors) {
  ConnectorParams params = Params();
  sim_.SetFaults("main", R"({"scheme": {"malformed": true, "times": 1}})");
  EXPECT_FALSE(GetControllerSchema(params));

  sim_.SetFaults("main", R"({"scheme": {"status": 503, "times": 1}})");
  auto status = GetControllerSchema(params);
  ASSERT_FALSE(status);
  EXPECT_EQ(status.error().Message(), "Couldn't get scheme data: wrong status code: 503");

  sim_.SetFaults("main", R"({"scheme": {"oversize_bytes": -1, "times": 1}})");
  auto endless = GetControllerSchema(params);
  ASSERT_FALSE(endless);
  EXPECT_NE(endless.error().Message().find("exceeds"), std::string::npos)
      << endless.error().Message();

  EXPECT_TRUE(GetControllerSchema(params)) << "the connector stays usable";
}

TEST_F(ConnectorTest, SlowAnswerHitsTheTimeLimit) {
  ConnectorParams params = Params();
  params.ConnectionTimeout = std::chrono::milliseconds(300);
  sim_.SetFaults("main", R"({"scheme": {"delay_ms": 4000, "times": 1}})");
  const auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(GetControllerSchema(params));
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(3));
}

TEST_F(ConnectorTest, ZeroConnectionTimeoutIsStillBounded) {
  ConnectorParams params = Params();
  params.ConnectionTimeout = Duration::zero();
  sim_.SetFaults("main", R"({"login": {"delay_ms": 9000, "times": 1}})");
  const auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(GetControllerSchema(params));
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(8));
}

TEST_F(ConnectorTest, BaseUrlForms) {
  ConnectorParams trailing = Params();
  trailing.Addr += "/";
  EXPECT_TRUE(GetControllerSchema(trailing));
  json::array requests = sim_.State("main").at("requests").as_array();
  ASSERT_FALSE(requests.empty());
  EXPECT_EQ(requests.back().at("path"), "/v1/scheme");
  EXPECT_EQ(requests.back().at("query"), "sm=true");

  for (std::string_view bad : {"", "not a url", "ftp://127.0.0.1/x", "file:///etc/passwd"}) {
    ConnectorParams params = Params();
    params.Addr = bad;
    EXPECT_FALSE(GetControllerSchema(params)) << bad;
  }
}

// An address may carry "user:password@"; neither errors nor log lines may repeat it.
TEST_F(ConnectorTest, AddressCredentialsStayOutOfErrorsAndLogs) {
  auto logs = std::make_shared<testing::LogCapture>();
  log::Standard().SetConsole(logs);
  log::Standard().SetLevel(log::Level::kDebug);
  const std::string plain = sim_.ControllerUrl("main");
  ConnectorParams params = Params();
  params.Addr = "http://ops:S3cret@" + plain.substr(std::string_view("http://").size());
  auto read = GetControllerSchema(params);

  ConnectorParams unreachable = Params();
  unreachable.Addr = "http://ops:S3cret@127.0.0.1:1/c/main";
  auto refused = GetControllerSchema(unreachable);
  auto action = MakeAction(unreachable, "1", 5, 0, commands::kRelayOn, kModelGX);
  ASSERT_TRUE(log::Configure(log::Standard(), {}));

  ASSERT_TRUE(read) << read.error().Message();
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().Message().find("\"http://127.0.0.1:1/c/main/v1/login\""),
            std::string::npos)
      << refused.error().Message();
  EXPECT_EQ(refused.error().Message().find("S3cret"), std::string::npos);
  ASSERT_FALSE(action);
  EXPECT_EQ(action.error().Message().find("S3cret"), std::string::npos);

  bool scheme_logged = false;
  for (const auto& line : logs->Lines()) {
    EXPECT_EQ(line.find("S3cret"), std::string::npos) << line;
    if (line.find(plain + "/v1/scheme?sm=true") != std::string::npos) scheme_logged = true;
  }
  EXPECT_TRUE(scheme_logged) << "the scheme answer is logged with the address it came from";
}

TEST(RedactedUrl, LeavesOutUserInformation) {
  struct Case {
    std::string_view url;
    std::string_view shown;
  };
  for (const auto& c : {
           Case{"http://ops:S3cret@127.0.0.1:8080/c/x?sm=true",
                "http://127.0.0.1:8080/c/x?sm=true"},
           Case{"https://ops@[::1]/", "https://[::1]/"},
           Case{"http://127.0.0.1:8080/", "http://127.0.0.1:8080/"},
           // Forms a parser would not split at the credentials are not shown at all.
           Case{"ops:S3cret@127.0.0.1:8080", kHiddenUrl},
           Case{"http://ops:S3c@ret@127.0.0.1/", kHiddenUrl},
           Case{"not a url", kHiddenUrl},
           Case{"", kHiddenUrl},
       }) {
    EXPECT_EQ(RedactedUrl(c.url), c.shown) << c.url;
  }
}

TEST(Q5Addresses, Levels) {
  EXPECT_EQ(Q5DeviceAddr(levels::kController, 7, "2", 15, "0"), "7:controller");
  EXPECT_EQ(Q5DeviceAddr(levels::kCircle, 7, "2", 15, "0"), "7:2");
  EXPECT_EQ(Q5DeviceAddr(levels::kDevice, 7, "2", 15, "0"), "7:2:15");
  EXPECT_EQ(Q5DeviceAddr(levels::kPort, 7, "2", 15, "0"), "7:2:15:0");
  EXPECT_EQ(Q5DeviceAddrWithoutID(levels::kPort, "2", -3, "1"), "2:-3:1");
  EXPECT_EQ(Q5DeviceAddrWithoutID("segment", "2", 15, "0"), "type_mismatch");
}

}  // namespace
}  // namespace norvane::devices::q5::connector
