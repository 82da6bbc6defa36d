/*
 * Matches clean request paths against the route table. Segments splits on every slash. A template
 * is compared segment by segment, with "{name}" capturing a segment, and a prefix route is
 * compared by its leading text at a segment boundary. Find walks the table in order and returns
 * the first route whose path and method both fit; while doing so it collects the methods of routes
 * whose path fits but whose method does not, for a 405 answer.
 */
#include "api/http/router.hpp"

#include <charconv>

namespace norvane::api::http {
namespace {

// Every slash splits, so "/v1/devices/" gives "", "v1", "devices", "". Patterns and paths are
// split the same way, so their segment counts can be compared.
std::vector<std::string_view> Segments(std::string_view path) {
  std::vector<std::string_view> out;
  size_t start = 0;
  while (true) {
    size_t slash = path.find('/', start);
    out.push_back(path.substr(start, slash - start));
    if (slash == std::string_view::npos) return out;
    start = slash + 1;
  }
}

bool MatchTemplate(std::string_view pattern, std::string_view path, PathVars& vars) {
  auto want = Segments(pattern);
  auto got = Segments(path);
  if (want.size() != got.size()) return false;
  PathVars found;
  for (size_t i = 0; i < want.size(); ++i) {
    std::string_view w = want[i];
    // A variable needs more than "{}" in the pattern and a non-empty segment in the path. So
    // "/v1/devices/" fails against "/v1/devices/{id}" because its last segment is empty.
    if (w.size() > 2 && w.front() == '{' && w.back() == '}') {
      if (got[i].empty()) return false;
      found.emplace_back(std::string(w.substr(1, w.size() - 2)), std::string(got[i]));
    } else if (w != got[i]) {
      return false;
    }
  }
  // Vars are written only on a full match, so a failed try leaves the caller's list untouched.
  vars = std::move(found);
  return true;
}

bool MatchPrefix(std::string_view prefix, std::string_view path) {
  if (!path.starts_with(prefix)) return false;
  // "/main" fits "/main" and "/main/x" but not "/mainx". A prefix ending in '/', such as
  // "/debug/pprof/", fits any path that begins with it.
  if (path.size() == prefix.size() || prefix.ends_with('/')) return true;
  return path[prefix.size()] == '/';
}

}  // namespace

Router::Router(std::vector<Route> routes) : routes_(std::move(routes)) {}

RouteMatch Router::Find(bhttp::verb method, std::string_view path) const {
  RouteMatch match;
  for (const auto& route : routes_) {
    PathVars vars;
    bool fits =
        route.Prefix ? MatchPrefix(route.Path, path) : MatchTemplate(route.Path, path, vars);
    if (!fits) continue;
    // The path is checked first. A route with no method accepts every method.
    if (!route.Method || *route.Method == method) {
      match.Found = &route;
      match.Vars = std::move(vars);
      // Allow only means something when no route is found, so it is emptied on success.
      match.Allow.clear();
      return match;
    }
    std::string_view name = bhttp::to_string(*route.Method);
    // A method name already in the list is not added again, so two GET routes on one path yield
    // "GET" once.
    if (match.Allow.find(name) == std::string::npos) {
      if (!match.Allow.empty()) match.Allow += ", ";
      match.Allow += name;
    }
  }
  return match;
}

std::string CleanPath(std::string_view path) {
  std::vector<std::string_view> kept;
  for (std::string_view segment : Segments(path)) {
    // Empty segments from doubled, leading or trailing slashes are dropped, and so is ".". A ".."
    // at the root is dropped too, so the path never rises above "/". For example, "//a/./b/../c/"
    // keeps a and c and gives "/a/c/".
    if (segment.empty() || segment == ".") continue;
    if (segment == "..") {
      if (!kept.empty()) kept.pop_back();
      continue;
    }
    kept.push_back(segment);
  }
  std::string out;
  for (std::string_view segment : kept) out.append("/").append(segment);
  // When every segment is removed the result is "/", and no trailing slash is added to it.
  if (out.empty()) return "/";
  if (path.ends_with('/')) out += '/';
  return out;
}

int64_t ParseInt64(std::string_view text) {
  // The '+' is stripped because from_chars refuses a leading plus. "+-5" is refused so that a
  // doubled sign does not get through.
  if (text.starts_with('+')) {
    text.remove_prefix(1);
    if (text.starts_with('-')) return 0;
  }
  int64_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value, 10);
  // Out of range, trailing characters and empty text all give 0. For example, "12a" gives 0 and
  // "9223372036854775808" gives 0, so callers cannot tell 0 apart from invalid text.
  if (ec != std::errc() || end != text.data() + text.size() || text.empty()) return 0;
  return value;
}

}  // namespace norvane::api::http
