/*
 * Exercises the jsonio layer over Boost.JSON: Parse must turn malformed or too deeply nested input
 * into an "invalid JSON: " error, Read and MemberReader must refuse values that don't fit the
 * target field without touching it, and null, absent, duration and time members follow fixed
 * rules.
 */
#include "util/json.hpp"

#include <gtest/gtest.h>

#include <boost/json.hpp>

namespace norvane::jsonio {
namespace {

namespace bj = boost::json;

TEST(Json, HostileDocumentsAreErrorsNotCrashes) {
  std::string deep(100000, '[');
  for (const std::string& bad : {deep, std::string(R"({"a": 1} x)"), std::string(R"({"a": )"),
                                 std::string("\"\xff\""), std::string("")}) {
    auto parsed = Parse(bad);
    ASSERT_FALSE(parsed) << bad.substr(0, 20);
    // rfind at position 0 is a starts-with test for the message prefix.
    EXPECT_EQ(parsed.error().Message().rfind("invalid JSON: ", 0), 0u);
  }
  // kMaxDepth - 1 nested arrays is still accepted, so the limit lies between this depth and the
  // 100000 of the first case.
  std::string ok_depth = std::string(kMaxDepth - 1, '[') + std::string(kMaxDepth - 1, ']');
  EXPECT_TRUE(Parse(ok_depth));
}

TEST(Json, NumbersMustFitTheirField) {
  struct Case {
    std::string_view doc;
    bool int64_ok;
    bool int_ok;
  };
  // 2147483648 is one past the largest 32-bit int, so only int64_t takes it; 9223372036854775808
  // is one past the int64_t maximum and both refuse it.
  for (const auto& c :
       {Case{R"({"n": 5})", true, true}, Case{R"({"n": -2147483648})", true, true},
        Case{R"({"n": 2147483648})", true, false},
        Case{R"({"n": 9223372036854775807})", true, false},
        Case{R"({"n": 9223372036854775808})", false, false},
        Case{R"({"n": 18446744073709551616})", false, false}, Case{R"({"n": 1e400})", false, false},
        Case{R"({"n": 1.0})", false, false}, Case{R"({"n": "5"})", false, false},
        Case{R"({"n": true})", false, false}}) {
    auto parsed = Parse(c.doc);
    // A document that fails to parse at all is allowed only for rows that even int64_t refuses.
    if (!parsed) {
      EXPECT_FALSE(c.int64_ok) << c.doc;
      continue;
    }
    int64_t wide = -1;
    int narrow = -1;
    EXPECT_EQ(Read(parsed->as_object(), "n", wide).has_value(), c.int64_ok) << c.doc;
    auto st = Read(parsed->as_object(), "n", narrow);
    EXPECT_EQ(st.has_value(), c.int_ok) << c.doc;
    if (!st) {
      EXPECT_EQ(narrow, -1) << "a refused value leaves the field alone";
      EXPECT_NE(st.error().Message().find("\"n\""), std::string::npos);
    }
  }
}

TEST(Json, AbsentAndNullKeepValuesExceptThatNullEmptiesLists) {
  auto parsed = Parse(R"({"s": null, "l": null})");
  ASSERT_TRUE(parsed);
  const auto& o = parsed->as_object();
  std::string s = "kept";
  std::vector<std::string> list{"a"};
  std::vector<int64_t> ids{1};
  bool b = true;
  MemberReader read(o);
  // Each call returns the reader, which is what lets the member reads chain.
  read("s", s)("missing", b)("l", list)("absent", ids);
  ASSERT_TRUE(read.Status());
  EXPECT_EQ(s, "kept");
  EXPECT_TRUE(b);
  EXPECT_TRUE(list.empty());
  EXPECT_EQ(ids, std::vector<int64_t>{1});
}

TEST(Json, ReaderStopsAtTheFirstError) {
  auto parsed = Parse(R"({"a": 1, "b": "x", "c": "y"})");
  std::string a, c;
  std::string b;
  MemberReader read(parsed->as_object());
  read("a", a)("b", b)("c", c);
  ASSERT_FALSE(read.Status());
  // "a" holds a number, so reading it into a string fails first; the message names the key in
  // quotes.
  EXPECT_EQ(read.Status().error().Message(), R"(invalid value for "a": expected a string)");
  EXPECT_EQ(c, "") << "later members are not read";
}

TEST(Json, DurationsAndTimes) {
  auto parsed = Parse(R"({"d": 1500000000, "t": "2024-01-01T00:00:00.5+01:00", "bad": "1s"})");
  Duration d{};
  TimePoint t{};
  ASSERT_TRUE(Read(parsed->as_object(), "d", d));
  ASSERT_TRUE(Read(parsed->as_object(), "t", t));
  // Duration members are integer nanoseconds: 1500000000 reads as 1500 ms, and DurationValue
  // writes 2 s back as 2000000000.
  EXPECT_EQ(d, std::chrono::milliseconds(1500));
  // The +01:00 offset is folded into the instant, so midnight on 1 January at +01:00 equals 23:00
  // UTC the day before.
  EXPECT_EQ(t, *ParseRfc3339("2023-12-31T23:00:00.5Z"));
  EXPECT_FALSE(Read(parsed->as_object(), "bad", d));
  EXPECT_FALSE(Read(parsed->as_object(), "d", t));
  EXPECT_EQ(DurationValue(std::chrono::seconds(2)), bj::value(2000000000));
}

}  // namespace
}  // namespace norvane::jsonio
