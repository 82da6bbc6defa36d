// Every answer, whoever produced it, keeps browsers from loading the console's pages with
// content of other origins, from sniffing types and from framing the console.

#include "api/http/http_test_base.hpp"

namespace norvane::api::http {
namespace {

namespace bhttp = boost::beast::http;

// The fixture writes a start page and a script into the front-end directory and creates an empty
// assets directory before starting the server, so the console cases below answer 200 and the
// directory case answers with its 301 redirect.
class SecurityHeaders : public testing::HttpTest {
 protected:
  void SetUp() override {
    HttpTest::SetUp();
    std::ofstream(dir_ / "frontend/index.html") << "<html>console</html>";
    std::ofstream(dir_ / "frontend/app.js") << "export {};";
    std::filesystem::create_directories(dir_ / "frontend/assets");
    StartServer();
  }
};

TEST_F(SecurityHeaders, OnConsoleApiErrorAndConnectionAnswers) {
  const std::string token = LogInAs("operator");
  struct Case {
    std::string_view name;
    bhttp::verb method;
    std::string target;
    testing::HttpHeaders headers;
    int status;
    std::string body = {};
  };
  // Each case reaches a different producer of the answer: file serving, HEAD, the directory
  // redirect, a JSON route, the session check, the unknown-route and wrong-method answers, and the
  // 413 for an oversized body. The same three headers are expected whichever one answered.
  const Case cases[] = {
      {"console_page", bhttp::verb::get, "/main/", {}, 200},
      {"console_script", bhttp::verb::get, "/main/app.js", {}, 200},
      {"console_head", bhttp::verb::head, "/main/app.js", {}, 200},
      {"redirect", bhttp::verb::get, "/main/assets", {}, 301},
      {"api_json", bhttp::verb::get, "/v1/users/token", testing::Bearer(token), 200},
      {"api_no_session", bhttp::verb::get, "/v1/devices/", {}, 401},
      {"unknown_path", bhttp::verb::get, "/nowhere", {}, 404},
      {"wrong_method", bhttp::verb::put, "/health", {}, 405},
      // Answered by the connection before any route runs.
      {"anonymous_body_too_large",
       bhttp::verb::post,
       "/v1/login",
       {},
       413,
       std::string(70000, ' ')},
  };
  for (const auto& c : cases) {
    auto response = Client().Send(c.method, c.target, c.body, c.headers);
    EXPECT_EQ(response.Status, c.status) << c.name;
    // The policy is compared as a whole string, so any added, removed or reordered directive fails
    // every case.
    EXPECT_EQ(response.Header("Content-Security-Policy"),
              "default-src 'self'; base-uri 'self'; form-action 'self'; frame-ancestors 'none'")
        << c.name;
    EXPECT_EQ(response.Header("X-Content-Type-Options"), "nosniff") << c.name;
    EXPECT_EQ(response.Header("X-Frame-Options"), "DENY") << c.name;
  }
}

}  // namespace
}  // namespace norvane::api::http
