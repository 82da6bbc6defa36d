// The front end under /main and the plan backgrounds under /v1/plans/images/get, served from
// their directories and never from outside them.

#include "api/http/http_test_base.hpp"

namespace norvane::api::http {
namespace {

namespace fs = std::filesystem;

class StaticFiles : public testing::HttpTest {
 protected:
  void SetUp() override {
    HttpTest::SetUp();
    Write(dir_ / "frontend/index.html", "<html>start page</html>");
    Write(dir_ / "frontend/app.js", "console.log('app');");
    Write(dir_ / "frontend/assets/logo.svg", "<svg/>");
    Write(dir_ / "plans/plan1.png", "\x89PNG fake image bytes");
    fs::create_directories(dir_ / "plans/sub");
    Write(dir_ / "secret.txt", "outside the served directories");
    fs::create_symlink(dir_, dir_ / "frontend/escape");
    fs::create_symlink(dir_, dir_ / "plans/escape");
    StartServer();
  }

  static void Write(const fs::path& path, std::string_view text) {
    fs::create_directories(path.parent_path());
    std::ofstream(path) << text;
  }
};

TEST_F(StaticFiles, FrontEndServesFilesAndFallsBackToTheStartPage) {
  struct Case {
    std::string_view target;
    int status;
    std::string_view body;
    std::string_view type;
  };
  const Case cases[] = {
      {"/main", 200, "<html>start page</html>", "text/html; charset=utf-8"},
      {"/main/", 200, "<html>start page</html>", "text/html; charset=utf-8"},
      {"/main/app.js", 200, "console.log('app');", "text/javascript; charset=utf-8"},
      {"/main/assets/logo.svg", 200, "<svg/>", "image/svg+xml"},
      // Any path of the application that names no file loads the application.
      {"/main/devices/42", 200, "<html>start page</html>", "text/html; charset=utf-8"},
      {"/main/assets/", 200, "<html>start page</html>", "text/html; charset=utf-8"},
  };
  for (const auto& c : cases) {
    auto response = Client().Get(c.target);
    EXPECT_EQ(response.Status, c.status) << c.target;
    EXPECT_EQ(response.Body, c.body) << c.target;
    EXPECT_EQ(response.Header("Content-Type"), c.type) << c.target;
  }
  // A directory named without its slash is sent to it, like any file server does.
  auto directory = Client().Get("/main/assets");
  EXPECT_EQ(directory.Status, 301);
  EXPECT_EQ(directory.Header("Location"), "/main/assets/");
  // HEAD gives the header and the length only.
  auto head = Client().Send(boost::beast::http::verb::head, "/main/app.js");
  EXPECT_EQ(head.Status, 200);
  EXPECT_EQ(head.Header("Content-Length"), "19");
  EXPECT_EQ(head.Body, "");
}

TEST_F(StaticFiles, WithoutAStartPageADirectoryIsListed) {
  fs::remove(dir_ / "frontend/index.html");
  auto listing = Client().Get("/main/");
  EXPECT_EQ(listing.Status, 200);
  EXPECT_NE(listing.Body.find("<a href=\"app.js\">app.js</a>"), std::string::npos)
      << listing.Status << " " << listing.Body;
  EXPECT_NE(listing.Body.find("<a href=\"assets/\">assets/</a>"), std::string::npos)
      << listing.Body;
  EXPECT_EQ(Client().Get("/main/missing.js").Status, 404);
}

TEST_F(StaticFiles, PlanImagesNeedASessionAndServeOnlyFiles) {
  EXPECT_EQ(Client().Get("/v1/plans/images/get/plan1.png").Status, 401);
  const std::string token = LogInAs("operator");
  auto image = Client().Get("/v1/plans/images/get/plan1.png", token);
  EXPECT_EQ(image.Status, 200);
  EXPECT_EQ(image.Body, "\x89PNG fake image bytes");
  EXPECT_EQ(image.Header("Content-Type"), "image/png");
  for (std::string_view target :
       {"/v1/plans/images/get/missing.png", "/v1/plans/images/get/sub", "/v1/plans/images/get/sub/",
        "/v1/plans/images/get", "/v1/plans/images/get/"}) {
    auto response = Client().Get(target, token);
    EXPECT_EQ(response.Status, 404) << target;
    EXPECT_EQ(response.Body, "not found") << target;
  }
}

TEST_F(StaticFiles, NoPathLeavesTheServedDirectories) {
  const std::string token = LogInAs("operator");
  // Dot segments, plain or encoded, are cleaned away before any lookup: the clean path is
  // outside /main and the plan images and names no route.
  for (std::string_view target :
       {"/main/../secret.txt", "/main/%2e%2e/secret.txt", "/main/..%2fsecret.txt",
        "/main/assets/../../../../etc/passwd", "/v1/plans/images/get/../../../../secret.txt",
        "/v1/plans/images/get/%2E%2E/%2E%2E/%2E%2E/%2E%2E/secret.txt"}) {
    auto response = Client().Get(target, token);
    ASSERT_EQ(response.Status, 301) << target;
    auto followed = Client().Get(response.Header("Location"), token);
    EXPECT_EQ(followed.Status, 404) << target << " -> " << response.Header("Location");
    EXPECT_EQ(followed.Body.find("outside"), std::string::npos) << target;
  }
  // A symbolic link inside a served directory that points outside it is not followed.
  auto via_link = Client().Get("/main/escape/secret.txt");
  EXPECT_EQ(via_link.Body.find("outside"), std::string::npos) << via_link.Status;
  auto image_link = Client().Get("/v1/plans/images/get/escape/secret.txt", token);
  EXPECT_EQ(image_link.Status, 404);
  EXPECT_EQ(image_link.Body.find("outside"), std::string::npos);
}

}  // namespace
}  // namespace norvane::api::http
