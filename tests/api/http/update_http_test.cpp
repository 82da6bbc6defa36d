// The self-update route over HTTP: how the uploaded form reaches the update. Installing is
// left to the update's own tests and the packaged-archive test, which run it in a layout of
// their own; archives here are refused before anything is written.

#include "api/http/http_test_base.hpp"
#include "support/form_body.hpp"
#include "support/zip_builder.hpp"

namespace norvane::api::http {
namespace {

namespace bhttp = boost::beast::http;
using testing::FormContentType;
using testing::FormWithFile;

class UpdateRoute : public testing::HttpTest {};

TEST_F(UpdateRoute, FormsAndArchivesAreAnsweredAsTheUpdateDecides) {
  auto o = Options();
  // The archive goes to a file, so the in-memory body limit does not bound it.
  o.BodyLimit = 64 << 10;
  StartServer(o);
  const std::string admin = LogInAs("admin");
  const std::string escaping = testing::MakeZip(
      {{"VERSION", "1"}, {"padding.bin", std::string(300 << 10, 'p')}, {"../outside", "x"}});

  const std::string whole = FormWithFile("f", "u.zip", escaping);
  const std::string without_end = whole.substr(0, whole.size() - 10);
  struct Case {
    std::string_view name;
    std::string content_type;
    std::string body;
    int status;
    std::string_view type;
    std::string_view message;  // the beginning of it
  };
  const Case cases[] = {
      {"not_a_form", "application/zip", escaping, 400, "parse_error",
       "unable to parse multipart form: "},
      {"empty_body", FormContentType(), "", 400, "parse_error", "unable to parse multipart form: "},
      {"form_without_its_end", FormContentType(), without_end, 400, "parse_error",
       "unable to parse multipart form: "},
      {"no_file_field", FormContentType(),
       "--" + std::string(testing::kFormBoundary) +
           "\r\nContent-Disposition: form-data; name=\"a\"\r\n\r\nb\r\n--" +
           std::string(testing::kFormBoundary) + "--\r\n",
       400, "parse_error", "unable to get multipart form file: "},
      {"upper_case_extension", FormContentType(), FormWithFile("any", "u.ZIP", escaping), 500,
       "unsupported_file_format", ""},
      {"not_a_zip", FormContentType(), FormWithFile("any", ".zip", std::string(100 << 10, 'z')),
       500, "unsupported_file_format", "unable to make new ZIP reader: "},
      // Read from where it lies inside the stored body, beyond the in-memory limit.
      {"escaping_entry", FormContentType(), FormWithFile("archive", "C:\\u.zip", escaping), 500,
       "unsupported_file_format", "unable to make new ZIP reader: entry \"../outside\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto response =
        Client().Send(bhttp::verb::post, "/v1/service/update", c.body,
                      {{"Authorization", "Bearer " + admin}, {"Content-Type", c.content_type}});
    EXPECT_EQ(response.Status, c.status) << response.Body;
    auto body = response.Json();
    ASSERT_TRUE(body.is_object()) << response.Body;
    EXPECT_EQ(testing::Str(body.at("error_type")), c.type);
    std::string message = testing::Str(body.at("message"));
    EXPECT_TRUE(message.starts_with(c.message)) << message;
    if (c.message.empty()) {
      EXPECT_EQ(message, "");
    }
  }

  // The in-memory limit still holds for every other route.
  auto user = Client().Send(bhttp::verb::put, "/v1/users", std::string(100 << 10, ' '),
                            {{"Authorization", "Bearer " + admin}});
  EXPECT_EQ(user.Status, 413);
}

}  // namespace
}  // namespace norvane::api::http
