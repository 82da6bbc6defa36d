/*
 * Wraps libcurl for the controller connector: JoinUrl builds request addresses, Perform runs one
 * HTTP or HTTPS exchange under a body cap and a timeout, and RedactedUrl strips user information
 * before an address enters an error text. Every curl handle, list, URL object and returned string
 * is owned by a unique_ptr with a matching deleter, so each early return releases it.
 */
#include "devices/q5/connector/http_client.hpp"

#include <curl/curl.h>

#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>

#include <algorithm>
#include <memory>
#include <mutex>

namespace norvane::devices::q5::connector {

namespace {

// curl_global_init must run once before other curl calls; call_once lets whichever thread comes
// first run it, from either JoinUrl or Perform.
void GlobalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct EasyDeleter {
  void operator()(CURL* h) const { curl_easy_cleanup(h); }
};
struct ListDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};
struct UrlDeleter {
  void operator()(CURLU* u) const { curl_url_cleanup(u); }
};
struct CurlStringDeleter {
  void operator()(char* s) const { curl_free(s); }
};

struct BodySink {
  std::string* body;
  size_t limit;
  bool overflow = false;
};

// The check runs before appending, so the body never grows past the limit: with a 10-byte limit
// and 8 bytes held, a 3-byte chunk is refused whole and sets overflow.
size_t WriteBody(char* data, size_t size, size_t count, void* user) {
  auto* sink = static_cast<BodySink*>(user);
  const size_t n = size * count;
  if (sink->body->size() + n > sink->limit) {
    sink->overflow = true;
    return 0;  // makes curl abort the transfer
  }
  sink->body->append(data, n);
  return n;
}

Error UrlError(CURLUcode code) {
  return Error(std::string("parse url: ") + curl_url_strerror(code));
}

}  // namespace

Result<std::string> JoinUrl(std::string_view base, std::string_view path, std::string_view query) {
  GlobalInit();
  std::unique_ptr<CURLU, UrlDeleter> url(curl_url());
  if (!url) return Fail("parse url: out of memory");
  const std::string base_text(base);
  if (CURLUcode rc = curl_url_set(url.get(), CURLUPART_URL, base_text.c_str(), 0);
      rc != CURLUE_OK) {
    return Fail(UrlError(rc));
  }
  char* raw_path = nullptr;
  if (CURLUcode rc = curl_url_get(url.get(), CURLUPART_PATH, &raw_path, 0); rc != CURLUE_OK) {
    return Fail(UrlError(rc));
  }
  // The base path loses its trailing slashes and `path` both ends' slashes, so exactly one slash
  // joins them: base path "/api/" and path "/scheme/" give "/api/scheme".
  std::string joined(raw_path);
  curl_free(raw_path);
  while (!joined.empty() && joined.back() == '/') joined.pop_back();
  while (!path.empty() && path.front() == '/') path.remove_prefix(1);
  while (!path.empty() && path.back() == '/') path.remove_suffix(1);
  joined.append("/").append(path);
  if (CURLUcode rc = curl_url_set(url.get(), CURLUPART_PATH, joined.c_str(), 0); rc != CURLUE_OK) {
    return Fail(UrlError(rc));
  }
  if (!query.empty()) {
    const std::string q(query);
    // CURLU_APPENDQUERY adds the query after any query the base already has, joined by "&",
    // instead of replacing it.
    if (CURLUcode rc = curl_url_set(url.get(), CURLUPART_QUERY, q.c_str(), CURLU_APPENDQUERY);
        rc != CURLUE_OK) {
      return Fail(UrlError(rc));
    }
  }
  char* full = nullptr;
  if (CURLUcode rc = curl_url_get(url.get(), CURLUPART_URL, &full, 0); rc != CURLUE_OK) {
    return Fail(UrlError(rc));
  }
  std::unique_ptr<char, CurlStringDeleter> owned(full);
  return std::string(full);
}

std::string RedactedUrl(std::string_view url) {
  auto parsed = boost::urls::parse_uri(url);
  if (!parsed || !parsed->has_authority() || parsed->host().empty()) {
    return std::string(kHiddenUrl);
  }
  // Any other "@" may be part of a password written unencoded, which the parser does not
  // reliably keep within the user information.
  const auto ats = static_cast<size_t>(std::count(url.begin(), url.end(), '@'));
  if (ats > (parsed->has_userinfo() ? 1u : 0u)) return std::string(kHiddenUrl);
  boost::urls::url shown(*parsed);
  shown.remove_userinfo();
  return std::string(shown.buffer());
}

Result<HttpResponse> Perform(const HttpRequest& request) {
  GlobalInit();
  std::unique_ptr<CURL, EasyDeleter> h(curl_easy_init());
  if (!h) return Fail("http client: out of memory");

  HttpResponse response;
  BodySink sink{&response.Body, request.MaxBodySize};
  curl_slist* raw_headers = nullptr;
  for (const auto& header : request.Headers) {
    curl_slist* next = curl_slist_append(raw_headers, header.c_str());
    if (next == nullptr) {
      curl_slist_free_all(raw_headers);
      return Fail("http client: out of memory");
    }
    raw_headers = next;
  }
  std::unique_ptr<curl_slist, ListDeleter> headers(raw_headers);

  // To curl a timeout of zero means no limit, so the value is raised to at least 1 ms: a zero
  // Timeout, or one under a millisecond that truncates to 0, becomes 1 ms.
  const long timeout_ms = std::max<long>(
      1, std::chrono::duration_cast<std::chrono::milliseconds>(request.Timeout).count());
  CURL* c = h.get();
  curl_easy_setopt(c, CURLOPT_URL, request.Url.c_str());
  // The controller address is configuration; it must not be able to reach local files or
  // other protocols, and redirects are not followed.
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L);
  // Keeps curl from using signals for its timeouts, which matters when transfers run on several
  // threads.
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, timeout_ms);
  // Lets curl refuse an answer whose announced length is already over the cap before reading it;
  // WriteBody still guards answers without a length.
  curl_easy_setopt(c, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(request.MaxBodySize));
  curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, request.Method.c_str());
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers.get());
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, &WriteBody);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &sink);
  curl_easy_setopt(c, CURLOPT_USERAGENT, "norvane");
  if (request.Body) {
    curl_easy_setopt(c, CURLOPT_POSTFIELDS, request.Body->data());
    curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.Body->size()));
  } else if (request.Method == "GET") {
    curl_easy_setopt(c, CURLOPT_HTTPGET, 1L);
  }

  CURLcode rc = curl_easy_perform(c);
  const std::string where = request.Method + " \"" + RedactedUrl(request.Url) + "\"";
  // Checked before the generic error, since a refused chunk makes curl_easy_perform fail with a
  // write error whose text would hide the cause.
  if (sink.overflow || rc == CURLE_FILESIZE_EXCEEDED) {
    return Fail(where + ": answer body exceeds " + std::to_string(request.MaxBodySize) + " bytes");
  }
  if (rc != CURLE_OK) return Fail(where + ": " + curl_easy_strerror(rc));
  // The status is read only after a completed exchange; any status, 4xx and 5xx included, comes
  // back as a response.
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &response.Status);
  return response;
}

}  // namespace norvane::devices::q5::connector
