// The OpenAPI document served at /openapi.json against the route table the router serves, and
// the switch of /metrics.

#include <boost/json.hpp>
#include <set>

#include "api/http/http_test_base.hpp"
#include "api/http/routes.hpp"
#include "support/metrics_text.hpp"

namespace norvane::api::http {
namespace {

constexpr std::string_view kPrefix = "/v1";

// "/devices/{id}" and "/devices/{type}" are one path to a document reader: names of path
// variables do not count.
std::string Shape(std::string_view path) {
  std::string out;
  bool in_var = false;
  for (char c : path) {
    if (c == '{') {
      in_var = true;
      out += "{}";
    } else if (c == '}') {
      in_var = false;
    } else if (!in_var) {
      out += c;
    }
  }
  return out;
}

// Every "/v1" operation the router serves, as "METHOD shape". The event stream, open to every
// method, is a WebSocket handshake and so a GET; a prefix route serves the files below it.
std::set<std::string> RoutedOperations() {
  std::set<std::string> out;
  for (const auto& route : RouteTable(false)) {
    if (!route.Path.starts_with(std::string(kPrefix) + "/")) continue;
    std::string path(route.Path.substr(kPrefix.size()));
    if (route.Prefix) path += "/{}";
    const std::string method =
        route.Method ? std::string(bhttp::to_string(*route.Method)) : std::string("GET");
    out.insert(method + " " + Shape(path));
  }
  return out;
}

std::set<std::string> DocumentedOperations(const boost::json::object& document) {
  std::set<std::string> out;
  for (const auto& [path, item] : document.at("paths").as_object()) {
    for (const auto& [method, operation] : item.as_object()) {
      std::string upper(method);
      for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
      out.insert(upper + " " + Shape(path));
    }
  }
  return out;
}

class Observability : public testing::HttpTest {};

TEST_F(Observability, DocumentListsExactlyTheRoutedOperations) {
  StartServer();
  auto response = Client().Get("/openapi.json");
  ASSERT_EQ(response.Status, 200);
  EXPECT_EQ(response.Header("Content-Type"), "application/json");
  auto document = response.Json();
  ASSERT_TRUE(document.is_object()) << response.Body.substr(0, 200);
  EXPECT_EQ(testing::Str(document.at("servers").at(0).at("url")), kPrefix);

  const auto routed = RoutedOperations();
  const auto documented = DocumentedOperations(document.as_object());
  ASSERT_GT(routed.size(), 40u);
  for (const auto& op : routed) EXPECT_TRUE(documented.contains(op)) << "not documented: " << op;
  for (const auto& op : documented) EXPECT_TRUE(routed.contains(op)) << "not routed: " << op;
}

TEST_F(Observability, MetricsRouteFollowsItsSetting) {
  for (bool enabled : {true, false}) {
    SCOPED_TRACE(enabled);
    auto options = Options();
    options.Metrics = enabled;
    StartServer(options);
    auto metrics = Client().Get("/metrics");
    EXPECT_EQ(metrics.Status, enabled ? 200 : 404);
    if (enabled) {
      EXPECT_TRUE(testing::SampleValue(metrics.Body, "process_resident_memory_bytes"))
          << metrics.Body;
    }
    // The document stays served either way; neither route asks for a session.
    EXPECT_EQ(Client().Get("/openapi.json").Status, 200);
    StopServer();
  }
}

}  // namespace
}  // namespace norvane::api::http
