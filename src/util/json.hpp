#pragma once

#include <boost/json/value.hpp>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "util/error.hpp"
#include "util/time.hpp"

/// Small helpers for reading records from JSON that a client sent: never throw, and name the key
/// whose value is wrong. Only .cpp files that handle JSON include this.
namespace norvane::jsonio {

/// Nesting deeper than this is refused, so hostile input cannot exhaust the stack.
inline constexpr std::size_t kMaxDepth = 64;

/// Parses one JSON document; an error for malformed text, trailing data or excessive nesting.
Result<boost::json::value> Parse(std::string_view text);
std::string Serialize(const boost::json::value& value);

/// The object itself, or an error "<what>: expected an object".
Result<const boost::json::object*> AsObject(const boost::json::value& value, std::string_view what);

/// Readers of one member. A missing member or a null leaves `out` as it was; a value of another
/// type, or a number that does not fit, is an error naming the key.
Status Read(const boost::json::object& obj, std::string_view key, std::string& out);
Status Read(const boost::json::object& obj, std::string_view key, bool& out);
Status Read(const boost::json::object& obj, std::string_view key, int64_t& out);
Status Read(const boost::json::object& obj, std::string_view key, int& out);
/// RFC 3339 text.
Status Read(const boost::json::object& obj, std::string_view key, TimePoint& out);
/// An integer count of nanoseconds.
Status Read(const boost::json::object& obj, std::string_view key, Duration& out);
/// Lists; null empties them.
Status Read(const boost::json::object& obj, std::string_view key, std::vector<std::string>& out);
Status Read(const boost::json::object& obj, std::string_view key, std::vector<int64_t>& out);

/// Reads several members of one object in turn; after the first error the rest are skipped and
/// Status() reports it.
class MemberReader {
 public:
  explicit MemberReader(const boost::json::object& obj) : obj_(obj) {}
  template <class T>
  MemberReader& operator()(std::string_view key, T& out) {
    if (status_) status_ = Read(obj_, key, out);
    return *this;
  }
  const norvane::Status& Status() const { return status_; }

 private:
  const boost::json::object& obj_;
  norvane::Status status_;
};

/// RFC 3339 text with fractional seconds and the zone offset.
boost::json::value TimeValue(TimePoint t);
/// Integer nanoseconds.
boost::json::value DurationValue(Duration d);
boost::json::value StringList(const std::vector<std::string>& list);
boost::json::value IntList(const std::vector<int64_t>& list);

/// Decodes text into an existing record through the record's FromJson (found by argument
/// lookup), so members absent from the text keep their values.
template <class T>
Status Decode(std::string_view text, T& out) {
  auto value = Parse(text);
  if (!value) return Fail(value.error());
  return FromJson(*value, out);
}

/// The record's ToJson (found by argument lookup) as compact text.
template <class T>
std::string Encode(const T& record) {
  return Serialize(ToJson(record));
}

}  // namespace norvane::jsonio
