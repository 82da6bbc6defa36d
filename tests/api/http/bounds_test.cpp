// What a hostile or careless client can make the server do: hold large bodies, keep
// connections and threads, stall other requests, or crash it with bad JSON. And how the server
// ends while requests are open.

#include <dirent.h>
#include <condition_variable>
#include <mutex>

#include "api/http/http_test_base.hpp"
#include "support/wait.hpp"

namespace norvane::api::http {
namespace {

using namespace std::chrono_literals;
using testing::RawConnection;

std::string Header(std::string_view request_line, const std::vector<std::string>& fields) {
  std::string text(request_line);
  text += "\r\nHost: 127.0.0.1\r\n";
  for (const auto& f : fields) text += f + "\r\n";
  return text + "\r\n";
}

int ThreadCount() {
  int count = 0;
  if (DIR* dir = ::opendir("/proc/self/task")) {
    while (dirent* entry = ::readdir(dir)) {
      if (entry->d_name[0] != '.') ++count;
    }
    ::closedir(dir);
  }
  return count;
}

// The database cannot be made to hang on demand; this dependency stands in for a health check
// that takes as long as the test wants.
class GatedDependency : public Dependency {
 public:
  Status Check() override {
    std::unique_lock lock(mutex_);
    ++entered_;
    changed_.notify_all();
    changed_.wait(lock, [&] { return open_; });
    return Ok();
  }
  void Open() {
    std::lock_guard lock(mutex_);
    open_ = true;
    changed_.notify_all();
  }
  int Entered() {
    std::lock_guard lock(mutex_);
    return entered_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  bool open_ = false;
  int entered_ = 0;
};

class Bounds : public testing::HttpTest {};

TEST_F(Bounds, BodiesBeyondTheirLimitAre413AndAnonymousBodiesAreNeverRead) {
  auto o = Options();
  o.BodyLimit = 256 << 10;
  o.HeaderLimit = 16 << 10;
  StartServer(o);
  const std::string admin = LogInAs("admin");
  auto too_large = [](std::string_view what) {
    return R"({"error_type":"parse_error","message":")" + std::string(what) +
           R"( is too large","payload":null})";
  };

  struct Case {
    std::string_view name;
    std::string request;  // sent as it is; the declared bodies are never sent in full
    int status;
  };
  const std::string chunk_100k = "19000\r\n" + std::string(0x19000, ' ') + "\r\n";
  const std::string chunk_300k = "49000\r\n" + std::string(0x49000, ' ') + "\r\n";
  const Case cases[] = {
      // Before log-in: a body no session vouches for stays small.
      {"anonymous_login_declared", Header("POST /v1/login HTTP/1.1", {"Content-Length: 1048576"}),
       413},
      {"anonymous_login_chunked",
       Header("POST /v1/login HTTP/1.1", {"Transfer-Encoding: chunked"}) + chunk_100k, 413},
      {"anonymous_beyond_every_limit",
       Header("PUT /v1/users HTTP/1.1", {"Content-Length: 5368709120"}), 413},
      {"anonymous_header", Header("GET /health HTTP/1.1", {"X-Filler: " + std::string(20000, 'a')}),
       413},
      // Refused by the session check before a byte of the body is read.
      {"anonymous_api_route", Header("PUT /v1/users HTTP/1.1", {"Content-Length: 200000"}), 401},
      // After log-in the configured limit applies.
      {"admin_declared",
       Header("PUT /v1/users HTTP/1.1",
              {"Content-Length: 300000", "Authorization: Bearer " + admin}),
       413},
      {"admin_chunked",
       Header("PUT /v1/users HTTP/1.1",
              {"Transfer-Encoding: chunked", "Authorization: Bearer " + admin}) +
           chunk_300k,
       413},
  };
  for (const auto& c : cases) {
    RawConnection raw(Port());
    ASSERT_TRUE(raw.Open());
    raw.Send(c.request);
    auto response = raw.ReadResponse();
    EXPECT_EQ(response.Status, c.status) << c.name;
    if (c.status == 413) {
      EXPECT_EQ(response.Body,
                too_large(c.name == "anonymous_header" ? "request header" : "request body"))
          << c.name;
    }
    // The connection ends: the rest of the body could not be told from a next request.
    EXPECT_TRUE(raw.WaitClosed()) << c.name;
  }

  // A body within the limit is read whole, also when the client waits for "100 Continue".
  auto user =
      R"({"username":"padded","password":"PaddedPw1","enabled":true,"access":{"group":"operator"}})" +
      std::string(200 << 10, ' ');
  Remember("PaddedPw1");
  RawConnection raw(Port());
  raw.Send(
      Header("PUT /v1/users HTTP/1.1", {"Content-Length: " + std::to_string(user.size()),
                                        "Expect: 100-continue", "Authorization: Bearer " + admin}));
  auto go_on = raw.ReadResponse();
  EXPECT_EQ(go_on.Status, 100);
  raw.Send(user);
  auto created = raw.ReadResponse();
  EXPECT_EQ(created.Status, 200) << created.Body;
  EXPECT_EQ(testing::Str(created.Json().at("username")), "padded");
}

TEST_F(Bounds, SlowClientsAreDropped) {
  auto o = Options();
  o.ReadHeaderTimeout = 400ms;
  o.IdleTimeout = 600ms;
  o.ReadTimeout = 400ms;
  StartServer(o);
  const std::string admin = LogInAs("admin");

  // A header that never ends.
  RawConnection stalled(Port());
  stalled.Send("GET /health HTTP/1.1\r\nHost: x\r\n");
  EXPECT_TRUE(stalled.WaitClosed(5s));

  // A header sent a byte at a time, each byte well within the limit: the header as a whole is
  // bounded.
  RawConnection trickle(Port());
  const std::string request = Header("GET /health HTTP/1.1", {"X-Filler: " + std::string(60, 'a')});
  auto started = std::chrono::steady_clock::now();
  bool closed = false;
  for (char c : request) {
    if (!trickle.Send(std::string(1, c))) {
      closed = true;
      break;
    }
    std::this_thread::sleep_for(50ms);
  }
  if (!closed) closed = trickle.ReadResponse(2s).Status == 0 && trickle.WaitClosed(2s);
  EXPECT_TRUE(closed);
  EXPECT_LT(std::chrono::steady_clock::now() - started, 10s);

  // A body that stops coming.
  RawConnection slow_body(Port());
  slow_body.Send(
      Header("PUT /v1/users HTTP/1.1", {"Content-Length: 100", "Authorization: Bearer " + admin}) +
      "{\"username\":");
  EXPECT_TRUE(slow_body.WaitClosed(5s));

  // A kept-alive connection that goes quiet after its request.
  RawConnection idle(Port());
  idle.Send(Header("GET /version HTTP/1.1", {}));
  EXPECT_EQ(idle.ReadResponse().Status, 200);
  EXPECT_TRUE(idle.WaitClosed(5s));

  EXPECT_EQ(Client().Get("/version").Status, 200);
}

TEST_F(Bounds, HostileJsonIs400AndTheServerGoesOn) {
  StartServer();
  const std::string admin = LogInAs("admin");
  // Deep enough to exhaust a recursive parser's stack, small enough for a log-in body.
  const std::string deep = std::string(20000, '[') + std::string(20000, ']');
  struct Case {
    std::string_view name;
    std::string_view target;
    bool put;
    std::string body;
  };
  std::string nested_user = R"({"username":"n","access":)";
  for (int i = 0; i < 2000; ++i) nested_user += R"({"group":)";
  const Case cases[] = {
      {"deep_login", "/v1/login", false, deep},
      {"deep_user", "/v1/users", true, deep},
      {"deep_member", "/v1/users", true, nested_user},
      {"invalid_utf8", "/v1/login", false, "{\"username\":\"\xff\xfe\",\"password\":\"x\"}"},
      {"invalid_utf8_user", "/v1/users", true,
       "{\"username\":\"a\xc3\",\"access\":{\"group\":\"operator\"}}"},
      {"wrong_types", "/v1/users", true, R"({"username":["a"],"access":{"group":"operator"}})"},
      {"wrong_access", "/v1/users", true, R"({"username":"a","access":[1,2]})"},
      {"huge_number", "/v1/users", false,
       R"({"id":"x","access":{"allowed_device_ids":[123456789012345678901234567890]}})"},
      {"trailing_data", "/v1/login", false, R"({"username":"a","password":"b"} {})"},
      {"nul_bytes", "/v1/login", false, std::string("{\"username\":\"a\0b\"}", 18)},
  };
  for (const auto& c : cases) {
    auto response =
        c.put ? Client().Put(c.target, c.body, admin) : Client().Post(c.target, c.body, admin);
    EXPECT_EQ(response.Status, 400) << c.name << " " << response.Body;
    EXPECT_EQ(testing::Str(response.Json().at("error_type")), "parse_error") << c.name;
  }
  EXPECT_EQ(Client().Get("/v1/users", admin).Status, 200);
}

TEST_F(Bounds, IdleConnectionsCostNoThreads) {
  StartServer();
  ASSERT_EQ(Client().Get("/version").Status, 200);
  const int threads = ThreadCount();
  std::vector<std::unique_ptr<RawConnection>> idle;
  for (int i = 0; i < 500; ++i) {
    idle.push_back(std::make_unique<RawConnection>(Port()));
    ASSERT_TRUE(idle.back()->Open());
    // Every tenth one has been used once and is kept alive.
    if (i % 10 == 0) {
      idle.back()->Send(Header("GET /version HTTP/1.1", {}));
      ASSERT_EQ(idle.back()->ReadResponse().Status, 200);
    }
  }
  ASSERT_TRUE(testing::WaitFor([&] { return server_->ConnectionCount() >= 500; }));
  EXPECT_EQ(ThreadCount(), threads);
  EXPECT_EQ(Client().Get("/version").Status, 200);
}

TEST_F(Bounds, ASlowRequestDoesNotStallTheOthers) {
  auto gate = std::make_shared<GatedDependency>();
  auto o = Options();
  o.IOThreads = 1;
  o.Workers = 2;
  StartServer(o, Dependencies{{"slow", gate}});
  std::thread slow([&] { EXPECT_EQ(testing::HttpClient(Port()).Get("/health").Status, 200); });
  ASSERT_TRUE(testing::WaitFor([&] { return gate->Entered() == 1; }));
  // One I/O thread and one free worker still serve everyone else.
  for (int i = 0; i < 5; ++i) EXPECT_EQ(Client().Get("/version").Status, 200);
  EXPECT_EQ(Client().Get("/main/").Status, 200);
  gate->Open();
  slow.join();
}

TEST_F(Bounds, CloseLetsOpenRequestsFinishAndEndsIdleConnections) {
  auto gate = std::make_shared<GatedDependency>();
  auto o = Options();
  o.ShutdownTimeout = 10s;
  StartServer(o, Dependencies{{"slow", gate}});
  RawConnection idle(Port());
  idle.Send(Header("GET /version HTTP/1.1", {}));
  ASSERT_EQ(idle.ReadResponse().Status, 200);

  RawConnection busy(Port());
  busy.Send(Header("GET /health HTTP/1.1", {}));
  ASSERT_TRUE(testing::WaitFor([&] { return gate->Entered() == 1; }));

  std::thread closing([&] { server_->Close(); });
  EXPECT_TRUE(idle.WaitClosed(5s));
  // Nothing new is accepted once closing has begun.
  ASSERT_TRUE(testing::WaitFor([&] {
    RawConnection late(Port());
    return !late.Open() || !late.Send(Header("GET /version HTTP/1.1", {})) ||
           late.ReadResponse(1s).Status == 0;
  }));
  gate->Open();
  auto response = busy.ReadResponse();
  EXPECT_EQ(response.Status, 200);
  EXPECT_EQ(response.Header("Connection"), "close");
  closing.join();
  serve_.join();
  ASSERT_FALSE(served_);
  EXPECT_TRUE(served_.error().Is(kErrServerClosed));
  EXPECT_TRUE(api_sink_->Has(log::Level::kWarn, "Stopping HTTP API Server"));
}

TEST_F(Bounds, CloseGivesUpOnRequestsThatOutlastTheGracePeriod) {
  auto gate = std::make_shared<GatedDependency>();
  auto o = Options();
  o.ShutdownTimeout = 300ms;
  StartServer(o, Dependencies{{"slow", gate}});
  RawConnection busy(Port());
  busy.Send(Header("GET /health HTTP/1.1", {}));
  ASSERT_TRUE(testing::WaitFor([&] { return gate->Entered() == 1; }));
  auto started = std::chrono::steady_clock::now();
  server_->Close();
  EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
  serve_.join();
  gate->Open();
}

}  // namespace
}  // namespace norvane::api::http
