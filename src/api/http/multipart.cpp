/*
 * Parses a multipart/form-data body in one pass without copying the part contents.
 * MultipartBoundary takes the boundary from the Content-Type through ParseHeaderValue and
 * ValidBoundary. Parse finds the first delimiter, then, for each part, reads its header block with
 * ParseHeaders and scans for the next CRLF-framed "--boundary" that DelimiterEnd accepts, keeping
 * the content as a view into the body. The loop ends at the closing "--"; any failure rejects the
 * whole form.
 */
#include "api/http/multipart.hpp"

#include <cctype>
#include <utility>

namespace norvane::api::http {
namespace {

constexpr std::string_view kCRLF = "\r\n";

std::string Lower(std::string_view text) {
  std::string out(text);
  // tolower takes an unsigned char value; a negative char passed straight in would be undefined.
  for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

std::string_view Trim(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

/// A header value of the form `type; key=value; key="quoted \" value"`: the type in lower
/// case and the parameters with lower-case names, in order.
struct HeaderValue {
  std::string Main;
  std::vector<std::pair<std::string, std::string>> Params;

  // With a repeated parameter the first one wins.
  const std::string* Param(std::string_view name) const {
    for (const auto& [key, value] : Params) {
      if (key == name) return &value;
    }
    return nullptr;
  }
};

// For `form-data; name="a\"b"; filename=x.png` Main is "form-data" and Params are name → a"b and
// filename → x.png.
Result<HeaderValue> ParseHeaderValue(std::string_view text) {
  HeaderValue out;
  size_t pos = text.find(';');
  out.Main = Lower(Trim(text.substr(0, pos)));
  while (pos != std::string_view::npos && pos < text.size()) {
    ++pos;  // past ';'
    while (pos < text.size() && (text[pos] == ' ' || text[pos] == '\t')) ++pos;
    if (pos == text.size()) break;  // a trailing ';'
    size_t eq = text.find_first_of("=;", pos);
    // A parameter with no '=' before the next ';' or the end, such as `; flag;`, is refused.
    if (eq == std::string_view::npos || text[eq] != '=') {
      return Fail("malformed parameter in \"" + std::string(text) + "\"");
    }
    std::string name = Lower(Trim(text.substr(pos, eq - pos)));
    if (name.empty()) return Fail("parameter without a name in \"" + std::string(text) + "\"");
    pos = eq + 1;
    while (pos < text.size() && (text[pos] == ' ' || text[pos] == '\t')) ++pos;
    std::string value;
    if (pos < text.size() && text[pos] == '"') {
      ++pos;
      bool closed = false;
      while (pos < text.size()) {
        char c = text[pos++];
        if (c == '\\' && pos < text.size()) {
          value += text[pos++];
        } else if (c == '"') {
          closed = true;
          break;
        } else {
          value += c;
        }
      }
      if (!closed) return Fail("unterminated quoted parameter \"" + name + "\"");
      while (pos < text.size() && (text[pos] == ' ' || text[pos] == '\t')) ++pos;
      // After the closing quote only blanks may come before the next ';' or the end.
      if (pos < text.size() && text[pos] != ';') {
        return Fail("malformed parameter \"" + name + "\"");
      }
    } else {
      // An unquoted value runs to the next ';'; when there is none, end is npos, the value takes
      // the rest and the loop ends.
      size_t end = text.find(';', pos);
      value = std::string(Trim(text.substr(pos, end - pos)));
      pos = end;
    }
    out.Params.emplace_back(std::move(name), std::move(value));
  }
  return out;
}

bool ValidBoundary(std::string_view boundary) {
  // RFC 2046: 1 to 70 characters of a restricted set, not ending in a space.
  if (boundary.empty() || boundary.size() > 70 || boundary.back() == ' ') return false;
  for (char c : boundary) {
    if (std::isalnum(static_cast<unsigned char>(c))) continue;
    // A space is allowed only inside the boundary, since a trailing one was refused above.
    if (std::string_view("'()+_,-./:=? ").find(c) == std::string_view::npos) return false;
  }
  return true;
}

/// Where a delimiter line "--boundary" ends after its boundary text: at "--" (the last one,
/// `close` set) or at optional padding and CRLF (the position after the CRLF). Npos when the
/// bytes there make it no delimiter; `truncated` when the body ends before that is known.
size_t DelimiterEnd(std::string_view body, size_t pos, bool& close, bool& truncated) {
  close = false;
  truncated = false;
  // A "--" right after the boundary marks the closing delimiter; nothing after it is examined.
  if (body.substr(pos, 2) == "--") {
    close = true;
    return pos + 2;
  }
  while (pos < body.size() && (body[pos] == ' ' || body[pos] == '\t')) ++pos;
  // Fewer than two bytes remain: the body is truncated when they are empty or "\r", otherwise the
  // line is no delimiter.
  if (pos + 2 > body.size()) {
    truncated = body.substr(pos) == kCRLF.substr(0, body.size() - pos);
    return std::string_view::npos;
  }
  return body.substr(pos, 2) == kCRLF ? pos + 2 : std::string_view::npos;
}

Status ParseHeaders(std::string_view block, FormPart& part) {
  bool disposition = false;
  size_t pos = 0;
  while (pos < block.size()) {
    size_t end = block.find(kCRLF, pos);
    if (end == std::string_view::npos) end = block.size();
    std::string_view line = block.substr(pos, end - pos);
    pos = end + kCRLF.size();
    // Empty lines, including a trailing CRLF, are skipped.
    if (line.empty()) continue;
    // Folded (continued) header lines are refused rather than joined.
    if (line.front() == ' ' || line.front() == '\t') return Fail("folded part header");
    size_t colon = line.find(':');
    if (colon == std::string_view::npos || colon == 0) return Fail("malformed part header");
    std::string name = Lower(Trim(line.substr(0, colon)));
    std::string_view value = Trim(line.substr(colon + 1));
    // A later Content-Type replaces an earlier one; a second Content-Disposition is ignored.
    if (name == "content-type") {
      part.ContentType = std::string(value);
    } else if (name == "content-disposition" && !disposition) {
      disposition = true;
      auto parsed = ParseHeaderValue(value);
      if (!parsed) return Wrap("Content-Disposition", parsed.error());
      if (parsed->Main != "form-data") return Fail("part is not form-data");
      const std::string* field = parsed->Param("name");
      if (field == nullptr) return Fail("part without a name");
      part.Name = *field;
      // An empty filename leaves FileName unset, so the part reads as a plain value.
      if (const std::string* file = parsed->Param("filename"); file && !file->empty()) {
        // Only the last path component: a client's directories are none of the server's
        // business.
        std::string_view base(*file);
        // "C:\dir\a.png" and "dir/a.png" both become "a.png".
        if (auto slash = base.find_last_of("/\\"); slash != std::string_view::npos) {
          base.remove_prefix(slash + 1);
        }
        part.FileName = std::string(base);
      }
    }
  }
  if (!disposition) return Fail("part without Content-Disposition");
  return Ok();
}

}  // namespace

Result<std::string> MultipartBoundary(std::string_view content_type) {
  auto parsed = ParseHeaderValue(content_type);
  if (!parsed) return Fail(parsed.error());
  // Main is already lower case; the boundary keeps its case, as delimiters are matched byte for
  // byte.
  if (parsed->Main != "multipart/form-data") {
    return Fail("request Content-Type isn't multipart/form-data");
  }
  const std::string* boundary = parsed->Param("boundary");
  if (boundary == nullptr) return Fail("no multipart boundary param in Content-Type");
  if (!ValidBoundary(*boundary)) return Fail("invalid multipart boundary");
  return *boundary;
}

Result<MultipartForm> MultipartForm::Parse(std::string_view content_type, std::string_view body) {
  auto boundary = MultipartBoundary(content_type);
  if (!boundary) return Fail(boundary.error());
  const std::string dash = "--" + *boundary;
  const std::string crlf_dash = std::string(kCRLF) + dash;

  // The first delimiter opens the body or follows a preamble line.
  size_t pos = 0;
  // A body that starts with the boundary text is checked only there and refused if it is not a
  // delimiter; otherwise a preamble is allowed and the search runs over CRLF-framed candidates.
  size_t delimiter = body.starts_with(dash) ? 0 : std::string_view::npos;
  bool close = false;
  bool truncated = false;
  size_t after = std::string_view::npos;
  // A candidate such as "--boundaryX" is skipped and the search resumes one byte later.
  for (size_t from = 0; delimiter == std::string_view::npos;) {
    size_t found = body.find(crlf_dash, from);
    if (found == std::string_view::npos) return Fail("multipart: no boundary in the body");
    after = DelimiterEnd(body, found + crlf_dash.size(), close, truncated);
    // Stopping on truncation lets the check below report an unexpected end rather than a missing
    // boundary.
    if (after != std::string_view::npos || truncated) {
      delimiter = found + kCRLF.size();
      break;
    }
    from = found + 1;
  }
  if (delimiter == 0) after = DelimiterEnd(body, dash.size(), close, truncated);
  if (after == std::string_view::npos) {
    return Fail(truncated ? "multipart: unexpected end of body" : "multipart: malformed delimiter");
  }

  MultipartForm form;
  pos = after;
  // Bytes after the closing delimiter are never read.
  while (!close) {
    // Checked before each part: 1000 parts pass, a 1001st is refused.
    if (form.parts_.size() == kMaxParts) return Fail("multipart: too many parts");
    FormPart part;
    // Headers end at an empty line; a part may have none before it.
    if (body.substr(pos, 2) == kCRLF) return Fail("multipart: part without Content-Disposition");
    size_t content = 0;
    {
      size_t end = body.find("\r\n\r\n", pos);
      if (end == std::string_view::npos) {
        // Without a blank line, a remainder already past the header limit is reported as too
        // large, otherwise as truncated.
        return Fail(body.size() - pos > kMaxPartHeader ? "multipart: part header too large"
                                                       : "multipart: unexpected end of body");
      }
      if (end - pos > kMaxPartHeader) return Fail("multipart: part header too large");
      if (auto st = ParseHeaders(body.substr(pos, end - pos), part); !st) {
        return Wrap("multipart", st.error());
      }
      content = end + 4;
    }
    // The content runs to the next CRLF-framed delimiter; a boundary text that a line of the
    // content merely begins with is content.
    for (size_t from = content;;) {
      size_t found = body.find(crlf_dash, from);
      if (found == std::string_view::npos) return Fail("multipart: unexpected end of body");
      after = DelimiterEnd(body, found + crlf_dash.size(), close, truncated);
      if (truncated) return Fail("multipart: unexpected end of body");
      if (after != std::string_view::npos) {
        // Data stays a view into body, so the body must outlive the form.
        part.Data = body.substr(content, found - content);
        break;
      }
      from = found + 1;
    }
    form.parts_.push_back(std::move(part));
    pos = after;
  }
  return form;
}

Result<const FormPart*> MultipartForm::File(std::string_view name) const {
  for (const auto& part : parts_) {
    // A plain value field of the same name is passed over.
    if (part.Name == name && part.FileName) return &part;
  }
  return Fail("no file field \"" + std::string(name) + "\"");
}

}  // namespace norvane::api::http
