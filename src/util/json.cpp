/*
 * Wraps Boost.JSON parsing and serialisation and supplies one Read overload per field type for a
 * record's FromJson to call on each member. Every Read looks the member up first and leaves the
 * output untouched when it is missing. Otherwise it checks the JSON type and numeric range before
 * assigning, and reports failures through Invalid so that the message names the key. The list
 * readers differ in treating an explicit null as "clear". The value builders at the end produce
 * the forms these readers accept.
 */
#include "util/json.hpp"

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <limits>

namespace norvane::jsonio {
namespace {

namespace bj = boost::json;

// Builds messages such as: invalid value for "port": expected a 32-bit integer.
std::unexpected<Error> Invalid(std::string_view key, std::string_view expected) {
  std::string text = "invalid value for \"";
  text.append(key).append("\": expected ").append(expected);
  return Fail(std::move(text));
}

// The member to read, or nullptr when it is absent or null.
const bj::value* Member(const bj::object& obj, std::string_view key) {
  auto it = obj.find(key);
  if (it == obj.end() || it->value().is_null()) return nullptr;
  return &it->value();
}

// Boost.JSON holds a non-negative integer too large for int64 as uint64, so that form is accepted
// only up to INT64_MAX. Doubles such as 3.0 are refused rather than truncated, and out is written
// only on success.
bool ToInt64(const bj::value& v, int64_t& out) {
  if (v.is_int64()) {
    out = v.get_int64();
    return true;
  }
  if (v.is_uint64() &&
      v.get_uint64() <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
    out = static_cast<int64_t>(v.get_uint64());
    return true;
  }
  return false;
}

}  // namespace

Result<bj::value> Parse(std::string_view text) {
  bj::parse_options opts;
  opts.max_depth = kMaxDepth;
  boost::system::error_code ec;
  // The error_code overload reports failure instead of throwing, and a default storage_ptr uses
  // the default memory resource.
  bj::value v = bj::parse(text, ec, bj::storage_ptr(), opts);
  if (ec) return Fail("invalid JSON: " + ec.message());
  return v;
}

std::string Serialize(const bj::value& value) {
  return bj::serialize(value);
}

// Returns a pointer into value, so value must outlive every use of that pointer.
Result<const bj::object*> AsObject(const bj::value& value, std::string_view what) {
  if (!value.is_object()) return Fail(std::string(what) + ": expected an object");
  return &value.get_object();
}

Status Read(const bj::object& obj, std::string_view key, std::string& out) {
  const bj::value* v = Member(obj, key);
  if (v == nullptr) return Ok();
  if (!v->is_string()) return Invalid(key, "a string");
  // Copies by pointer and length so that embedded NUL characters are kept.
  out.assign(v->get_string().data(), v->get_string().size());
  return Ok();
}

Status Read(const bj::object& obj, std::string_view key, bool& out) {
  const bj::value* v = Member(obj, key);
  if (v == nullptr) return Ok();
  if (!v->is_bool()) return Invalid(key, "a boolean");
  out = v->get_bool();
  return Ok();
}

Status Read(const bj::object& obj, std::string_view key, int64_t& out) {
  const bj::value* v = Member(obj, key);
  if (v == nullptr) return Ok();
  // Because ToInt64 writes only on success, a rejected value leaves the field as it was.
  if (!ToInt64(*v, out)) return Invalid(key, "a 64-bit integer");
  return Ok();
}

Status Read(const bj::object& obj, std::string_view key, int& out) {
  const bj::value* v = Member(obj, key);
  if (v == nullptr) return Ok();
  // Reads through int64 first, so a value such as 3000000000 is caught by the range check instead
  // of wrapping.
  int64_t wide = 0;
  if (!ToInt64(*v, wide) || wide < std::numeric_limits<int>::min() ||
      wide > std::numeric_limits<int>::max()) {
    return Invalid(key, "a 32-bit integer");
  }
  out = static_cast<int>(wide);
  return Ok();
}

Status Read(const bj::object& obj, std::string_view key, TimePoint& out) {
  const bj::value* v = Member(obj, key);
  if (v == nullptr) return Ok();
  if (!v->is_string()) return Invalid(key, "an RFC 3339 time");
  auto t = ParseRfc3339(std::string_view(v->get_string().data(), v->get_string().size()));
  if (!t) return Invalid(key, "an RFC 3339 time");
  out = *t;
  return Ok();
}

Status Read(const bj::object& obj, std::string_view key, Duration& out) {
  const bj::value* v = Member(obj, key);
  if (v == nullptr) return Ok();
  int64_t ns = 0;
  // The number is a raw nanosecond count, so 1500000000 means 1.5 seconds.
  if (!ToInt64(*v, ns)) return Invalid(key, "an integer count of nanoseconds");
  out = Duration(ns);
  return Ok();
}

Status Read(const bj::object& obj, std::string_view key, std::vector<std::string>& out) {
  auto it = obj.find(key);
  if (it == obj.end()) return Ok();
  // Unlike the scalar readers, this one tells an explicit null apart from absence, and a null
  // clears the list.
  if (it->value().is_null()) {
    out.clear();
    return Ok();
  }
  if (!it->value().is_array()) return Invalid(key, "an array of strings");
  // The list is built in a local and moved in only at the end, so a bad element leaves out exactly
  // as it was before.
  std::vector<std::string> list;
  list.reserve(it->value().get_array().size());
  for (const auto& item : it->value().get_array()) {
    if (!item.is_string()) return Invalid(key, "an array of strings");
    list.emplace_back(item.get_string().data(), item.get_string().size());
  }
  out = std::move(list);
  return Ok();
}

Status Read(const bj::object& obj, std::string_view key, std::vector<int64_t>& out) {
  auto it = obj.find(key);
  if (it == obj.end()) return Ok();
  if (it->value().is_null()) {
    out.clear();
    return Ok();
  }
  if (!it->value().is_array()) return Invalid(key, "an array of integers");
  std::vector<int64_t> list;
  list.reserve(it->value().get_array().size());
  for (const auto& item : it->value().get_array()) {
    int64_t n = 0;
    if (!ToInt64(item, n)) return Invalid(key, "an array of 64-bit integers");
    list.push_back(n);
  }
  out = std::move(list);
  return Ok();
}

bj::value TimeValue(TimePoint t) {
  return bj::value(FormatRfc3339(t));
}

bj::value DurationValue(Duration d) {
  // Writes the raw tick count, the same number the Duration reader passes to Duration(ns), so
  // values round-trip.
  return bj::value(static_cast<int64_t>(d.count()));
}

bj::value StringList(const std::vector<std::string>& list) {
  bj::array out;
  out.reserve(list.size());
  for (const auto& s : list) out.emplace_back(s);
  return out;
}

bj::value IntList(const std::vector<int64_t>& list) {
  bj::array out;
  out.reserve(list.size());
  for (int64_t n : list) out.emplace_back(n);
  return out;
}

}  // namespace norvane::jsonio
