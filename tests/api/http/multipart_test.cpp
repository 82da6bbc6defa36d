// The multipart/form-data reader of the plan background upload, fed forms a hostile or broken
// client could send.

#include "api/http/multipart.hpp"

#include <gtest/gtest.h>

#include <string>

namespace norvane::api::http {
namespace {

// The boundary the helpers below use by default.
constexpr std::string_view kType = "multipart/form-data; boundary=XyZ";

// One part: its delimiter line, its headers, a blank line, its data, and the CRLF that belongs to
// the next delimiter. The b argument builds forms with another boundary.
std::string Part(std::string_view headers, std::string_view data, std::string_view b = "XyZ") {
  return "--" + std::string(b) + "\r\n" + std::string(headers) + "\r\n\r\n" + std::string(data) +
         "\r\n";
}

// The closing delimiter, with "--" after the boundary.
std::string Close(std::string_view b = "XyZ") {
  return "--" + std::string(b) + "--\r\n";
}

TEST(MultipartForm, ReadsTheFilePartAmongOthers) {
  using namespace std::string_literals;
  // The s literal keeps the bytes after \0. The data holds "--XyZ" followed by text other than
  // padding, CRLF or "--", so it must not end the part.
  const std::string binary = "\x89PNG\r\n\x1a\n\0\r\n--XyZ-not-a-delimiter\r\n--XyZ!"s;
  const std::string body =
      "preamble line\r\n" +
      Part(R"(Content-Disposition: form-data; name="title")", "Ground floor") +
      Part("content-disposition: FORM-DATA; name=\"background\"; filename=\"C:\\\\plans\\\\a "
           "\\\"b\\\".png\"\r\nContent-Type: image/png",
           binary) +
      // Transport padding after a delimiter is allowed.
      "--XyZ \t\r\nContent-Disposition: form-data; name=\"background\"; filename=second.png"
      "\r\n\r\n2\r\n--XyZ--\r\nepilogue";
  // The media type name and "form-data" come in mixed case, and the boundary is quoted. The
  // preamble before the first delimiter and the epilogue after the last are skipped.
  auto form = MultipartForm::Parse("Multipart/Form-Data; charset=utf-8; boundary=\"XyZ\"", body);
  ASSERT_TRUE(form) << form.error().Message();
  ASSERT_EQ(form->Parts().size(), 3u);
  EXPECT_EQ(form->Parts()[0].Name, "title");
  EXPECT_FALSE(form->Parts()[0].FileName);
  EXPECT_EQ(form->Parts()[0].Data, "Ground floor");
  // Two parts are named "background". The first one's data is expected, so File returns the
  // earliest file part with that name.
  auto file = form->File("background");
  ASSERT_TRUE(file) << file.error().Message();
  EXPECT_EQ(*(*file)->FileName, "a \"b\".png");  // directories of the client dropped
  EXPECT_EQ((*file)->ContentType, "image/png");
  EXPECT_EQ((*file)->Data, binary);
  // "title" has no filename, so it counts as a value rather than a file.
  EXPECT_FALSE(form->File("title"));  // a value, not a file
}

TEST(MultipartForm, EmptyAndLargeParts) {
  // 8 << 20 is 8,388,608 bytes, read whole, next to a file part with no data at all.
  const std::string big(8 << 20, 'a');
  const std::string body =
      Part(R"(Content-Disposition: form-data; name="empty"; filename="e.png")", "") +
      Part(R"(Content-Disposition: form-data; name="background"; filename="big.png")", big) +
      Close();
  auto form = MultipartForm::Parse(kType, body);
  ASSERT_TRUE(form) << form.error().Message();
  EXPECT_EQ((*form->File("empty"))->Data.size(), 0u);
  EXPECT_EQ((*form->File("background"))->Data.size(), big.size());
}

TEST(MultipartForm, RefusesBrokenForms) {
  const std::string file_headers =
      R"(Content-Disposition: form-data; name="background"; filename="a.png")";
  // 705: good is "--XyZ\r\n", the headers, "\r\n\r\n", "data", "\r\n", then "--XyZ--\r\n".
  const std::string good = Part(file_headers, "data") + Close();
  struct Case {
    std::string_view name;
    std::string type;
    std::string body;
  };
  // Dropping good's last 12 characters cuts "a\r\n--XyZ--\r\n", so the body stops at "dat". The
  // first 30 characters end inside the Content-Disposition line. The 71-character boundary is one
  // over the 70 that RFC 2046 allows.
  const Case cases[] = {
      {"not_multipart", "application/json", good},
      {"no_content_type", "", good},
      {"no_boundary", "multipart/form-data", good},
      {"empty_boundary", "multipart/form-data; boundary=", good},
      {"boundary_too_long", "multipart/form-data; boundary=" + std::string(71, 'b'), good},
      {"boundary_bad_char", "multipart/form-data; boundary=a<b", good},
      {"unterminated_quote", "multipart/form-data; boundary=\"XyZ", good},
      {"other_boundary", std::string(kType), Part(file_headers, "data", "Other") + Close("Other")},
      {"empty_body", std::string(kType), ""},
      {"no_close_delimiter", std::string(kType), Part(file_headers, "data")},
      {"truncated_in_data", std::string(kType), good.substr(0, good.size() - 12)},
      {"truncated_in_headers", std::string(kType), good.substr(0, 30)},
      {"truncated_after_delimiter", std::string(kType), "--XyZ"},
      {"lf_only_framing", std::string(kType), "--XyZ\n" + file_headers + "\n\ndata\n--XyZ--\n"},
      {"no_disposition", std::string(kType), Part("Content-Type: image/png", "x") + Close()},
      {"no_headers", std::string(kType), "--XyZ\r\n\r\nx\r\n" + Close()},
      {"not_form_data", std::string(kType),
       Part(R"(Content-Disposition: attachment; name="background"; filename="a.png")", "x") +
           Close()},
      {"no_name", std::string(kType),
       Part(R"(Content-Disposition: form-data; filename="a.png")", "x") + Close()},
      {"header_without_colon", std::string(kType),
       Part(file_headers + "\r\nnonsense", "x") + Close()},
      {"folded_header", std::string(kType), Part(file_headers + "\r\n  folded", "x") + Close()},
      {"huge_part_header", std::string(kType),
       Part(file_headers + "\r\nX-Pad: " + std::string(20000, 'p'), "x") + Close()},
      {"too_many_parts", std::string(kType),
       [] {
         std::string body;
         // Since i runs through kMaxParts inclusive, the form has kMaxParts + 1 parts, one over
         // the limit.
         for (size_t i = 0; i <= MultipartForm::kMaxParts; ++i) {
           body += Part(R"(Content-Disposition: form-data; name="v")", "1");
         }
         return body + Close();
       }()},
  };
  // Each case must be refused by Parse itself, before any part is asked for.
  for (const auto& c : cases) {
    auto form = MultipartForm::Parse(c.type, c.body);
    EXPECT_FALSE(form) << c.name;
  }
}

TEST(MultipartForm, MissingFileFieldIsAnError) {
  // The form has a "background" value without a filename, a file under another name, and a
  // "background" part with an empty filename. None of them counts as the file.
  const std::string body =
      Part(R"(Content-Disposition: form-data; name="background")", "a value") +
      Part(R"(Content-Disposition: form-data; name="other"; filename="a.png")", "x") +
      Part(R"(Content-Disposition: form-data; name="background"; filename="")", "x") + Close();
  auto form = MultipartForm::Parse(kType, body);
  ASSERT_TRUE(form) << form.error().Message();
  auto file = form->File("background");
  ASSERT_FALSE(file);
  // The error names the field that was asked for.
  EXPECT_NE(file.error().Message().find("background"), std::string::npos);
}

}  // namespace
}  // namespace norvane::api::http
