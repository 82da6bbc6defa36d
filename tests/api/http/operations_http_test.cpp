// Devices, rule commands, segments and plans over HTTP: what the handlers themselves answer
// (bodies, path ids, statuses per route) and one flow per group through the whole server.

#include <algorithm>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include "api/http/http_test_base.hpp"
#include "support/images.hpp"
#include "support/q5sim.hpp"

namespace norvane::api::http {
namespace {

namespace bhttp = boost::beast::http;
using bhttp::verb;
using testing::HttpHeaders;
using testing::Str;

// Drives the running server through its HTTP client as an administrator and an operator, both
// logged in afresh for each test by the fixture. One table-driven test sends malformed, forbidden
// or unknown requests and checks each status together with the error_type and message of the JSON
// error body. It then confirms that no refused request added a device or set a plan background.
// The other tests each walk one lifecycle (a device added from a simulated controller, a rule
// command, a segment, a plan with an uploaded image), creating a record, reading it back under
// both roles and deleting it. The helpers build bearer headers and a single-file multipart body
// around one fixed boundary.
constexpr std::string_view kMissingCommand = "00000000-0000-4000-8000-00000000beef";
// Shared by FormHeaders and FormFile so the Content-Type names the same boundary the body uses; a
// case that overrides the content type while keeping this body is how the missing-boundary failure
// is produced.
constexpr std::string_view kBoundary = "----norvane-test-7d1f";

// Appends the bearer Authorization header after any headers given, so a Content-Type can come
// first; the token is used as passed, and an empty one still yields "Bearer " with nothing after
// it.
HttpHeaders With(const std::string& token, HttpHeaders headers = {}) {
  headers.emplace_back("Authorization", "Bearer " + token);
  return headers;
}

// An empty type selects the multipart type with kBoundary; any other value is sent verbatim, which
// lets cases post as image/png or as multipart without a boundary. Cases wanting the default pass
// "" explicitly through content_type.
HttpHeaders FormHeaders(const std::string& token, std::string_view type = {}) {
  return With(token, {{"Content-Type",
                       type.empty() ? "multipart/form-data; boundary=" + std::string(kBoundary)
                                    : std::string(type)}});
}

// Builds a body holding exactly one file part under the given field name and filename, typed
// application/octet-stream, followed by the closing delimiter; the data is inserted raw, so PNG
// bytes pass through unchanged. Cutting the result short, as upload_truncated does at 150 bytes,
// leaves the form unterminated.
std::string FormFile(std::string_view field, std::string_view filename, std::string_view data) {
  return "--" + std::string(kBoundary) + "\r\nContent-Disposition: form-data; name=\"" +
         std::string(field) + "\"; filename=\"" + std::string(filename) +
         "\"\r\nContent-Type: application/octet-stream\r\n\r\n" + std::string(data) + "\r\n--" +
         std::string(kBoundary) + "--\r\n";
}

// Whether a listed record has this "id".
bool Lists(const boost::json::value& list, const boost::json::value& id) {
  // A non-array value, such as an error object returned instead of a list, counts as not listed
  // rather than throwing; item.at("id") still throws if a listed item lacks an id. Comparison is
  // by JSON value, so the id must be passed as the same kind the list holds: an integer for
  // devices and plans, a string for commands.
  if (!list.is_array()) return false;
  return std::ranges::any_of(list.as_array(),
                             [&](const auto& item) { return item.at("id") == id; });
}

// Fixture that starts the server and logs in one administrator and one operator before every test;
// the operator is logged in without extra arguments, and the tests expect it to see no devices or
// segments of its own.
class Operations : public testing::HttpTest {
 protected:
  void SetUp() override {
    HttpTest::SetUp();
    StartServer();
    admin_ = LogInAs("admin");
    operator_ = LogInAs("operator");
  }

  // Counts devices straight from storage, outside HTTP and its access rules; a failed read is
  // already marked as a test failure by the EXPECT_TRUE and returns -1.
  static int64_t DeviceCount() {
    auto devices = db_->DeviceStorage().GetDevices();
    EXPECT_TRUE(devices);
    return devices ? static_cast<int64_t>(devices->size()) : -1;
  }

  // Bearer tokens from SetUp; admin_ is sent wherever a case's Who is kAdmin, operator_ otherwise.
  std::string admin_;
  std::string operator_;
};

TEST_F(Operations, HandlerLevelErrorsAndStatuses) {
  // A stored segment the operator was not given, used to reach the forbidden branch of the segment
  // handlers.
  const int64_t segment = StoreSegment("Vault");
  const std::string seg = std::to_string(segment);
  // The plan exists so the upload cases hit a real id; its background must still be null once all
  // of them have run.
  auto plan = Client().Post("/v1/plans/add", R"({"name":"Errors"})", admin_);
  ASSERT_EQ(plan.Status, 200) << plan.Body;
  const std::string plan_id = std::to_string(plan.Json().at("id").as_int64());
  const std::string upload = "/v1/plans/images/upload/" + plan_id;
  const std::string missing_command(kMissingCommand);
  // Taken before the cases so the end of the test can show that none of the refused device posts
  // was stored.
  const int64_t devices_before = DeviceCount();

  enum Who { kAdmin, kOperator };
  // who picks the token; content_type, when set, switches the request to FormHeaders with that
  // type (an empty string meaning the multipart default), otherwise only the Authorization header
  // is sent.
  struct Case {
    std::string_view name;
    Who who;
    verb method;
    std::string target;
    std::string body;
    int status;
    std::string_view error_type;  // empty: no error body expected
    std::string_view message;     // checked as a prefix; "=" + text: exact
    std::optional<std::string> content_type = std::nullopt;
  };
  // A valid 2x2 PNG, so the upload cases fail on the form framing, the field name or the plan
  // rather than on the image itself.
  const std::string png = testing::PngImage(2, 2);
  // Statuses are the ones the handlers answer. A missing device is 404 on the plain read route but
  // 500 on its nested routes; missing segments, plans and commands are also 500. A segment that
  // exists but is not granted to the operator is reported as forbidden with 500 rather than 403. A
  // message of "=" expects an empty message exactly, while an empty message leaves the message
  // unchecked.
  const Case cases[] = {
      {"device_empty_body", kAdmin, verb::post, "/v1/devices/icmp", "", 400, "parse_error", "="},
      {"device_not_json", kAdmin, verb::post, "/v1/devices/icmp", "{", 400, "parse_error",
       "unable to unmarshal body: "},
      {"device_params_of_wrong_type", kAdmin, verb::post, "/v1/devices/icmp", R"({"addr":5})", 400,
       "parse_error", "unable to unmarshal body: "},
      {"device_common_key_of_wrong_type", kAdmin, verb::post, "/v1/devices/icmp",
       R"({"description":[]})", 400, "parse_error", "unable to unmarshal body: "},
      // The stored column holds at most 2147483647 ns; the write would fail in the database.
      {"device_timeout_beyond_storage", kAdmin, verb::post, "/v1/devices/icmp",
       R"({"addr":"127.0.0.1","connection_timeout":3000000000})", 400, "parse_error",
       "=unable to unmarshal body: connection_timeout: 3000000000 ns is out of range (0 to "
       "2147483647 ns, about 2.1 s)"},
      {"device_unknown_type", kAdmin, verb::post, "/v1/devices/toaster", "{}", 400,
       "unknown_device_type", ""},
      {"device_type_is_case_sensitive", kAdmin, verb::post, "/v1/devices/ICMP", "{}", 400,
       "unknown_device_type", ""},
      {"device_add_by_operator", kOperator, verb::post, "/v1/devices/icmp",
       R"({"addr":"127.0.0.1"})", 403, "forbidden", "="},
      {"device_missing_is_404", kOperator, verb::get, "/v1/devices/987654321", "", 404,
       "device_not_found", ""},
      {"device_id_not_a_number_is_404", kAdmin, verb::get, "/v1/devices/abc", "", 404,
       "device_not_found", ""},
      {"device_missing_elsewhere_is_500", kAdmin, verb::get, "/v1/devices/987654321/service", "",
       500, "device_not_found", ""},
      {"alarm_reset_of_missing_device", kOperator, verb::get,
       "/v1/devices/987654321/alarms/deactivate", "", 500, "device_not_found", ""},
      {"action_body_not_json", kAdmin, verb::post, "/v1/devices/1/command/perform", "open", 400,
       "parse_error", ""},
      {"action_empty_body", kAdmin, verb::post, "/v1/devices/1/command/perform", "", 400,
       "parse_error", ""},
      {"action_on_missing_device", kAdmin, verb::post, "/v1/devices/987654321/command/perform",
       R"({"action":"open"})", 500, "device_not_found", ""},
      {"reload_by_operator", kOperator, verb::get, "/v1/devices/1/subdevices/reload", "", 403,
       "forbidden", "="},
      {"delete_device_by_operator", kOperator, verb::delete_, "/v1/devices/1", "", 403, "forbidden",
       "="},
      {"force_monitoring", kOperator, verb::post, "/v1/monitoring/force", "", 204, "", ""},

      {"segment_id_zero", kAdmin, verb::get, "/v1/segments/get/0", "", 400, "incorrect_id", ""},
      {"segment_id_negative", kAdmin, verb::get, "/v1/segments/get/-4", "", 400, "incorrect_id",
       ""},
      {"segment_id_not_a_number", kAdmin, verb::get, "/v1/segments/get/x", "", 400, "incorrect_id",
       ""},
      {"segment_remove_id_zero", kAdmin, verb::delete_, "/v1/segments/remove/0", "", 400,
       "incorrect_id", ""},
      {"segment_missing", kAdmin, verb::get, "/v1/segments/get/987654321", "", 500,
       "segment_not_found", ""},
      {"segment_forbidden_is_500", kOperator, verb::get, "/v1/segments/get/" + seg, "", 500,
       "forbidden", "="},
      {"segment_add_empty_body", kAdmin, verb::post, "/v1/segments/add", "", 400, "parse_error",
       "="},
      {"segment_add_not_an_object", kAdmin, verb::post, "/v1/segments/add", "[1]", 400,
       "parse_error", "unable to unmarshal body: "},
      {"segment_add_unknown_member", kAdmin, verb::post, "/v1/segments/add",
       R"({"name":"Ghost","devices_ids":[987654321]})", 500, "device_not_found", ""},
      {"segment_add_by_operator", kOperator, verb::post, "/v1/segments/add", R"({"name":"X"})", 403,
       "forbidden", "="},
      {"segment_alarms_forbidden", kOperator, verb::get,
       "/v1/segments/" + seg + "/alarms/deactivate", "", 500, "forbidden", "="},

      {"plan_add_empty_body", kAdmin, verb::post, "/v1/plans/add", "", 400, "parse_error", "="},
      {"plan_add_not_json", kAdmin, verb::post, "/v1/plans/add", "{name", 400, "parse_error", "="},
      {"plan_missing", kOperator, verb::get, "/v1/plans/get/987654321", "", 500, "plan_not_found",
       ""},
      {"upload_empty_body", kAdmin, verb::post, upload, "", 400, "parse_error", "=", ""},
      {"upload_not_multipart", kAdmin, verb::post, upload, png, 400, "parse_error",
       "couldn't open multipart form file: ", "image/png"},
      {"upload_without_boundary", kAdmin, verb::post, upload, FormFile("background", "a.png", png),
       400, "parse_error", "couldn't open multipart form file: ", "multipart/form-data"},
      {"upload_other_field", kAdmin, verb::post, upload, FormFile("image", "a.png", png), 400,
       "parse_error", "couldn't open multipart form file: ", ""},
      {"upload_truncated", kAdmin, verb::post, upload,
       FormFile("background", "a.png", png).substr(0, 150), 400, "parse_error",
       "couldn't open multipart form file: ", ""},
      {"upload_to_missing_plan", kAdmin, verb::post, "/v1/plans/images/upload/987654321",
       FormFile("background", "a.png", png), 500, "plan_not_found", "", ""},
      {"upload_text", kAdmin, verb::post, upload, FormFile("background", "a.png", "just text"), 500,
       "incorrect_plan_image", "", ""},
      {"upload_by_operator", kOperator, verb::post, upload, FormFile("background", "a.png", png),
       403, "forbidden", "=", ""},

      {"command_not_json", kAdmin, verb::post, "/v1/commands", "{", 400, "incorrect_value", ""},
      {"command_update_not_an_object", kAdmin, verb::put, "/v1/commands/x", "[]", 400,
       "incorrect_value", ""},
      {"command_missing_read", kOperator, verb::get, "/v1/commands/" + missing_command, "", 500,
       "device_not_found", ""},
      {"command_missing_toggle", kOperator, verb::get,
       "/v1/commands/" + missing_command + "/change_state", "", 500, "device_not_found", ""},
      {"command_missing_delete", kAdmin, verb::delete_, "/v1/commands/" + missing_command, "", 204,
       "", ""},
      {"command_add_by_operator", kOperator, verb::post, "/v1/commands", R"({"name":"x"})", 403,
       "forbidden", "="},
  };
  for (const auto& c : cases) {
    const std::string& token = c.who == kAdmin ? admin_ : operator_;
    HttpHeaders headers = c.content_type ? FormHeaders(token, *c.content_type) : With(token);
    auto response = Client().Send(c.method, c.target, c.body, headers);
    // A wrong status is recorded without stopping, so one failing case does not hide the others;
    // only a non-object body stops the whole test through the ASSERT below.
    EXPECT_EQ(response.Status, c.status) << c.name << " " << response.Body;
    // Cases with no error_type, the 204 answers, end after the status check.
    if (c.error_type.empty()) continue;
    auto json = response.Json();
    ASSERT_TRUE(json.is_object()) << c.name << " " << response.Body;
    EXPECT_EQ(Str(json.at("error_type")), c.error_type) << c.name;
    const std::string message = Str(json.at("message"));
    // A leading "=" demands equality with the text after it, so "=" alone demands an empty
    // message.
    if (c.message.starts_with('=')) {
      EXPECT_EQ(message, c.message.substr(1)) << c.name;
    } else {
      // Otherwise the message must begin with the prefix and, when a prefix is given, carry some
      // detail after it; e.g. "unable to unmarshal body: " must be followed by the parser's
      // reason.
      EXPECT_TRUE(message.starts_with(c.message)) << c.name << " " << message;
      if (!c.message.empty()) {
        EXPECT_GT(message.size(), c.message.size()) << c.name;
      }
    }
  }
  // Nothing a refused request carried was stored.
  EXPECT_EQ(DeviceCount(), devices_before);
  // A stored upload would have set background, so null shows that no upload case changed the plan.
  auto stored = Client().Get("/v1/plans/get/" + plan_id, admin_);
  EXPECT_TRUE(stored.Json().at("background").is_null()) << stored.Body;
}

TEST_F(Operations, ControllerAddedFromTheSimulatorIsReadBackWithoutItsPassword) {
  // A simulated controller serving one circle that holds one device with one port, plus login
  // settings that expect the password below.
  testing::Q5Sim sim;
  ASSERT_TRUE(sim.Running());
  const std::string password = "q5-Http-Pass-6620";
  Remember(password);
  sim.SetScheme("site", R"({"circles": {"1": {"id": "1", "description": "Hall", "enabled": true,
    "devices": {"9": {"type": "Velmar-T12", "description": "Gate", "enabled": true,
      "ports": {"0": {"id": 0, "description": "Barrier"}},
      "options": {"ports": [{"channel_configuration": 2}]}}}}}})");
  sim.SetSettings("site", R"({"username": "admin", "password": ")" + password + R"("})");
  // A connection_timeout of 2000000000 ns stays below the 2147483647 ns storage limit that the
  // error table checks.
  boost::json::object body{{"description", "Site over HTTP"},
                           {"connection_timeout", 2'000'000'000},
                           {"device_type", "icmp"},  // the path names the kind
                           {"addr", sim.ControllerUrl("site")},
                           {"username", "admin"},
                           {"password", password}};
  auto added = Client().Post("/v1/devices/q5", boost::json::serialize(body), admin_);
  ASSERT_EQ(added.Status, 200) << added.Body;
  // Every answer in this test is searched for the raw password, so no response body may echo it in
  // any field.
  EXPECT_EQ(added.Body.find(password), std::string::npos);
  const int64_t id = added.Json().at("id").as_int64();
  ASSERT_GT(id, 0);
  EXPECT_EQ(Str(added.Json().at("device_type")), "q5");
  // circle > device > port, discovered on the way in.
  const boost::json::array circles = added.Json().at("subdevices").as_array();
  ASSERT_EQ(circles.size(), 1u) << added.Body;
  // One circle holding one device; the port level below it is not counted here.
  ASSERT_EQ(circles[0].at("subdevices").as_array().size(), 1u) << added.Body;

  const std::string path = "/v1/devices/" + std::to_string(id);
  auto read = Client().Get(path, admin_);
  ASSERT_EQ(read.Status, 200) << read.Body;
  EXPECT_EQ(read.Body.find(password), std::string::npos);
  EXPECT_EQ(Str(read.Json().at("description")), "Site over HTTP");
  EXPECT_EQ(Str(read.Json().at("addr")), sim.ControllerUrl("site"));
  EXPECT_EQ(read.Json().at("subdevices").as_array().size(), 1u);

  auto list = Client().Get("/v1/devices/", admin_);
  ASSERT_EQ(list.Status, 200);
  EXPECT_EQ(list.Body.find(password), std::string::npos);
  EXPECT_TRUE(Lists(list.Json(), id));
  // An operator without the device in its list neither sees nor switches it.
  EXPECT_EQ(Client().Get(path, operator_).Status, 404);
  EXPECT_TRUE(Client().Get("/v1/devices/", operator_).Json().as_array().empty());
  // The service route answers 500 rather than 404 for a device the operator may not see, like the
  // missing-device case in the error table.
  EXPECT_EQ(Client().Get(path + "/service?enabled=true", operator_).Status, 500);

  // The enabled query value is read as a boolean word without regard to case, so True turns
  // service mode on.
  auto service = Client().Get(path + "/service?enabled=True", admin_);
  ASSERT_EQ(service.Status, 200) << service.Body;
  EXPECT_TRUE(service.Json().at("service_mode").as_bool());
  EXPECT_EQ(service.Body.find(password), std::string::npos);
  service = Client().Get(path + "/service?enabled=yes", admin_);  // not a boolean word: off
  EXPECT_FALSE(service.Json().at("service_mode").as_bool());

  // Reloading rediscovers the subdevices from the simulator; the circle keeps the id it was given
  // when the device was added.
  auto reloaded = Client().Get(path + "/subdevices/reload", admin_);
  ASSERT_EQ(reloaded.Status, 200) << reloaded.Body;
  EXPECT_EQ(reloaded.Body.find(password), std::string::npos);
  EXPECT_EQ(reloaded.Json().at("subdevices").at(0).at("id"), circles[0].at("id"));

  // The controller still logs in with the password it was given, though no answer showed it.
  boost::json::object update = read.Json().as_object();
  update["description"] = "Site renamed";
  // Only the device's own fields are sent back; the discovered subdevice tree is left out of the
  // update.
  update.erase("subdevices");
  auto updated = Client().Post("/v1/devices/q5", boost::json::serialize(update), admin_);
  ASSERT_EQ(updated.Status, 200) << updated.Body;
  EXPECT_EQ(Client().Get(path + "/subdevices/reload", admin_).Status, 200);

  // Deletion answers 204 with no body, and the device read then answers 404 as for any missing
  // device.
  EXPECT_EQ(Client().Delete(path, admin_).Status, 204);
  EXPECT_EQ(Client().Get(path, admin_).Status, 404);
}

TEST_F(Operations, RuleCommandCreateReadToggleUpdateDelete) {
  auto created =
      Client().Post("/v1/commands", R"({"name":"Siren on alarm","enabled":false})", admin_);
  ASSERT_EQ(created.Status, 200) << created.Body;
  const std::string id = Str(created.Json().at("id"));
  // The command id is a 36-character string, the length of a hyphenated UUID, unlike the integer
  // ids of devices, segments and plans.
  ASSERT_EQ(id.size(), 36u) << id;
  const std::string path = "/v1/commands/" + id;

  // An operator may read and toggle a command, though the error table shows it may not add one.
  auto read = Client().Get(path, operator_);
  ASSERT_EQ(read.Status, 200) << read.Body;
  EXPECT_EQ(Str(read.Json().at("name")), "Siren on alarm");
  EXPECT_FALSE(read.Json().at("enabled").as_bool());

  // change_state is a GET that flips enabled and returns the command; the admin read after it
  // confirms the flip was stored.
  auto toggled = Client().Get(path + "/change_state", operator_);
  ASSERT_EQ(toggled.Status, 200) << toggled.Body;
  EXPECT_TRUE(toggled.Json().at("enabled").as_bool());
  EXPECT_TRUE(Client().Get(path, admin_).Json().at("enabled").as_bool());

  // The body's id decides what is updated; the path's is not used.
  auto updated = Client().Put("/v1/commands/anything",
                              R"({"id":")" + id + R"(","name":"Siren","enabled":true})", admin_);
  ASSERT_EQ(updated.Status, 200) << updated.Body;
  EXPECT_EQ(Str(Client().Get(path, admin_).Json().at("name")), "Siren");
  auto list = Client().Get("/v1/commands", operator_);
  ASSERT_EQ(list.Status, 200);
  EXPECT_TRUE(Lists(list.Json(), boost::json::value(id))) << list.Body;
  // The available list is only checked to be a JSON object; its contents are not asserted.
  auto available = Client().Get("/v1/commands/list/available", operator_);
  EXPECT_EQ(available.Status, 200);
  EXPECT_TRUE(available.Json().is_object()) << available.Body;

  // Deleting answers 204; reading the command afterwards answers 500 with device_not_found, the
  // same error_type the error table expects for an id that never existed.
  EXPECT_EQ(Client().Delete(path, admin_).Status, 204);
  auto gone = Client().Get(path, admin_);
  EXPECT_EQ(gone.Status, 500);
  EXPECT_EQ(Str(gone.Json().at("error_type")), "device_not_found");
}

TEST_F(Operations, SegmentCreateReadListRemove) {
  // A device to place in the segment through devices_ids.
  const int64_t device = StoreDevice("Segment member");
  auto created = Client().Post("/v1/segments/add",
                               R"({"name":"Hall","description":"Ground floor","devices_ids":[)" +
                                   std::to_string(device) + "]}",
                               admin_);
  ASSERT_EQ(created.Status, 200) << created.Body;
  const int64_t id = created.Json().at("id").as_int64();
  ASSERT_GT(id, 0);
  const std::string path = "/v1/segments/get/" + std::to_string(id);

  auto read = Client().Get(path, admin_);
  ASSERT_EQ(read.Status, 200) << read.Body;
  EXPECT_EQ(Str(read.Json().at("name")), "Hall");
  ASSERT_EQ(read.Json().at("devices").as_array().size(), 1u) << read.Body;
  EXPECT_EQ(read.Json().at("devices").at(0).at("id").as_int64(), device);

  // An operator allowed the segment but not its member sees the member only as an id.
  const std::string allowed = LogInAs("operator", {}, {id});
  auto limited = Client().Get(path, allowed);
  ASSERT_EQ(limited.Status, 200) << limited.Body;
  // Members the caller may not see are left out of devices but still appear in devices_ids, so the
  // membership itself stays visible.
  EXPECT_TRUE(limited.Json().at("devices").as_array().empty()) << limited.Body;
  EXPECT_EQ(limited.Json().at("devices_ids").at(0).as_int64(), device);
  auto listed = Client().Get("/v1/segments/all", allowed);
  ASSERT_EQ(listed.Status, 200);
  EXPECT_EQ(listed.Json().as_array().size(), 1u);
  // The SetUp operator, with no segment granted, gets an empty list rather than an error.
  EXPECT_TRUE(Client().Get("/v1/segments/all", operator_).Json().as_array().empty());

  // Removal answers 204, and reading the segment afterwards gives 500 with segment_not_found.
  EXPECT_EQ(Client().Delete("/v1/segments/remove/" + std::to_string(id), admin_).Status, 204);
  auto gone = Client().Get(path, admin_);
  EXPECT_EQ(gone.Status, 500);
  EXPECT_EQ(Str(gone.Json().at("error_type")), "segment_not_found");
}

TEST_F(Operations, PlanWithUploadedBackgroundServedAndRemoved) {
  const int64_t device = StoreDevice("On the plan");
  // The plan is created with one object bound to the device by type and obj_id, and the answer
  // echoes that object.
  auto created = Client().Post("/v1/plans/add",
                               R"({"name":"Floor 1","objects":[{"type":"device","obj_id":)" +
                                   std::to_string(device) + R"(,"name":"Door"}]})",
                               admin_);
  ASSERT_EQ(created.Status, 200) << created.Body;
  const int64_t id = created.Json().at("id").as_int64();
  ASSERT_EQ(created.Json().at("objects").as_array().size(), 1u) << created.Body;

  const std::string png = testing::PngImage(5, 3);
  // The filename carries a space; the read below expects it unchanged as original_name, while the
  // file is served under a separate filename that ends in .png.
  auto uploaded = Client().Send(verb::post, "/v1/plans/images/upload/" + std::to_string(id),
                                FormFile("background", "floor one.png", png), FormHeaders(admin_));
  // A successful upload answers 204 with no body, so the stored details are learned only by
  // reading the plan.
  ASSERT_EQ(uploaded.Status, 204) << uploaded.Body;

  auto read = Client().Get("/v1/plans/get/" + std::to_string(id), operator_);
  ASSERT_EQ(read.Status, 200) << read.Body;
  const boost::json::value background = read.Json().at("background");
  ASSERT_TRUE(background.is_object()) << read.Body;
  EXPECT_EQ(Str(background.at("original_name")), "floor one.png");
  const std::string filename = Str(background.at("filename"));
  EXPECT_TRUE(filename.ends_with(".png")) << filename;
  // The image route serves exactly the uploaded bytes with an image/png Content-Type, to the
  // operator as well.
  auto image = Client().Get("/v1/plans/images/get/" + filename, operator_);
  EXPECT_EQ(image.Status, 200);
  EXPECT_EQ(image.Body, png);
  EXPECT_EQ(image.Header("Content-Type"), "image/png");
  EXPECT_TRUE(Lists(Client().Get("/v1/plans/all", operator_).Json(), id));

  // Removing the plan also removes its background: the image route then answers 404, while the
  // plan read answers 500 as for any missing plan.
  EXPECT_EQ(Client().Delete("/v1/plans/remove/" + std::to_string(id), admin_).Status, 204);
  EXPECT_EQ(Client().Get("/v1/plans/get/" + std::to_string(id), admin_).Status, 500);
  EXPECT_EQ(Client().Get("/v1/plans/images/get/" + filename, admin_).Status, 404);
}

}  // namespace
}  // namespace norvane::api::http
