/*
 * Serves files from a storage mounted under a URL prefix: the frontend under /main and plan images
 * under /v1/plans/images/get. The request path minus its prefix names an entry. A file is sent
 * from its descriptor with a type chosen by its extension. A directory without a trailing slash is
 * redirected to one, and a directory with one gets its index.html or else a generated HTML
 * listing. A name that does not exist or leaves the storage root answers 404, and other failures
 * answer 500.
 */
#include <boost/beast/core/file.hpp>
#include <boost/url/encode.hpp>
#include <boost/url/rfc/pchars.hpp>
#include <boost/url/url.hpp>

#include "api/http/handlers.hpp"
#include "storage/filesystem/file_storage.hpp"

namespace norvane::api::http::handlers {
namespace {

namespace fsys = storage::filesystem;

constexpr std::string_view kFrontendPrefix = "/main";
constexpr std::string_view kPlanImagesPrefix = "/v1/plans/images/get";

std::string_view ContentType(std::string_view name) {
  struct Type {
    std::string_view extension;
    std::string_view type;
  };
  static constexpr Type kTypes[] = {
      {".html", "text/html; charset=utf-8"},
      {".htm", "text/html; charset=utf-8"},
      {".js", "text/javascript; charset=utf-8"},
      {".mjs", "text/javascript; charset=utf-8"},
      {".css", "text/css; charset=utf-8"},
      {".json", "application/json"},
      {".map", "application/json"},
      {".txt", "text/plain; charset=utf-8"},
      {".svg", "image/svg+xml"},
      {".png", "image/png"},
      {".jpg", "image/jpeg"},
      {".jpeg", "image/jpeg"},
      {".gif", "image/gif"},
      {".webp", "image/webp"},
      {".ico", "image/vnd.microsoft.icon"},
      {".woff", "font/woff"},
      {".woff2", "font/woff2"},
      {".ttf", "font/ttf"},
      {".wasm", "application/wasm"},
  };
  // Only the text after the last dot counts, lowercased: "Logo.PNG" gives ".png" and image/png,
  // while "a.tar.gz" gives ".gz", which is not listed.
  auto dot = name.rfind('.');
  if (dot != std::string_view::npos) {
    std::string extension(name.substr(dot));
    for (auto& c : extension) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    for (const auto& t : kTypes) {
      if (t.extension == extension) return t.type;
    }
  }
  // No dot, or an extension not in the table, falls back to a generic binary type.
  return "application/octet-stream";
}

Response LookupFailed(const Error& error) {
  if (error.Is(fsys::kErrNotExist) || error.Is(fsys::kErrOutsideRoot)) return NotFound();
  return InternalError("internal server error");
}

Response FileResponse(storage::File file) {
  Response r;
  r.Form = ResponseForm::kContent;
  r.ContentType = ContentType(file.Name());
  boost::beast::file handle;
  boost::beast::error_code ec;
  // The descriptor taken from the storage::File with Release becomes the Beast file's handle, and
  // the file_body sends from it; a failing reset answers 500.
  handle.native_handle(file.Release());
  bhttp::file_body::value_type body;
  body.reset(std::move(handle), ec);
  if (ec) return InternalError("internal server error");
  r.File = std::move(body);
  return r;
}

// Replaces the five characters that are markup in HTML text and in quoted attributes, so a name
// such as a<b.png shows as written.
std::string EscapeHTML(std::string_view text) {
  std::string out;
  for (char c : text) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&#34;";
        break;
      case '\'':
        out += "&#39;";
        break;
      default:
        out += c;
    }
  }
  return out;
}

Response Listing(const storage::File& directory) {
  auto entries = directory.ReadDir();
  if (!entries) return InternalError("internal server error");
  std::string page =
      "<!doctype html>\n<meta name=\"viewport\" content=\"width=device-width\">\n<pre>\n";
  for (const auto& entry : *entries) {
    const std::string slash = entry.IsDirectory ? "/" : "";
    // The href is the name percent-encoded as a path segment and then HTML-escaped. Directories
    // get a trailing slash in both link and text, so a click lands on the slash form that Serve
    // lists.
    page += "<a href=\"" + EscapeHTML(boost::urls::encode(entry.Name, boost::urls::pchars)) +
            slash + "\">" + EscapeHTML(entry.Name + slash) + "</a>\n";
  }
  page += "</pre>\n";
  Response r;
  r.Form = ResponseForm::kContent;
  r.ContentType = "text/html; charset=utf-8";
  r.Body = std::move(page);
  return r;
}

// Serves `name` (a path below the storage's directory) from `files`; `prefix` is where the
// storage is mounted in the URL space.
Response Serve(storage::Filesystem& files, std::string_view prefix, std::string name) {
  // An empty remainder, as for a request to the bare prefix, means the storage's root.
  if (name.empty()) name.push_back('/');
  auto file = files.Open(name);
  if (!file) return LookupFailed(file.error());
  auto info = file->Stat();
  if (!info) return InternalError("internal server error");
  if (!info->IsDirectory) return FileResponse(std::move(*file));
  // E.g. prefix /main and name /docs redirect to /main/docs/, so relative links in the directory's
  // page resolve below it.
  if (!name.ends_with('/')) {
    boost::urls::url location;
    location.set_path(std::string(prefix) + name + "/");
    return Redirect(std::string(location.buffer()));
  }
  // A directory shows its start page; a missing one falls back like every other name.
  if (auto index = files.Open(name + "index.html")) {
    if (auto index_info = index->Stat(); index_info && !index_info->IsDirectory) {
      return FileResponse(std::move(*index));
    }
  }
  return Listing(*file);
}

}  // namespace

Response Frontend(Request& request) {
  return Serve(*request.Services().Frontend, kFrontendPrefix,
               std::string(request.Path().substr(kFrontendPrefix.size())));
}

Response PlanImage(Request& request) {
  return Serve(*request.Services().Images, kPlanImagesPrefix,
               std::string(request.Path().substr(kPlanImagesPrefix.size())));
}

}  // namespace norvane::api::http::handlers
