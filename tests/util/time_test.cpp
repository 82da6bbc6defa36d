/*
 * Round-trips ParseDuration and FormatDuration over operator-style texts, and checks FormatRfc3339
 * and ParseRfc3339 under a fixed local zone, including the zero TimePoint and malformed texts.
 */
#include "util/time.hpp"

#include <gtest/gtest.h>

#include <cstdlib>

namespace norvane {
namespace {

using std::chrono::hours;
using std::chrono::milliseconds;
using std::chrono::minutes;
using std::chrono::nanoseconds;
using std::chrono::seconds;

TEST(Duration, ParsesOperatorTexts) {
  struct Case {
    const char* text;
    Duration want;
  } cases[] = {
      {"5s", seconds(5)},
      {"1h30m", hours(1) + minutes(30)},
      {"1.5s", milliseconds(1500)},
      {"300ms", milliseconds(300)},
      {"2us", nanoseconds(2000)},
      {"-1.5h", -(hours(1) + minutes(30))},
      {"1500", nanoseconds(1500)},
      {"0", Duration(0)},
      {"1m0.5s", seconds(60) + milliseconds(500)},
  };
  for (const auto& c : cases) {
    auto got = ParseDuration(c.text);
    ASSERT_TRUE(got.has_value()) << c.text << ": " << got.error().Message();
    EXPECT_EQ(*got, c.want) << c.text;
  }
  // A bare number counts as nanoseconds, as "1500" above, but once a unit appears each number
  // needs one, hence "1h30" fails.
  for (const char* bad : {"", "s", "5x", "1h30", ".s", "5 s", "--5s", "99999999999h"}) {
    EXPECT_FALSE(ParseDuration(bad).has_value()) << bad;
  }
}

TEST(Duration, FormatsAsOperatorsReadIt) {
  struct Case {
    Duration d;
    const char* want;
  } cases[] = {
      {Duration(0), "0s"},
      {seconds(5), "5s"},
      {hours(1) + minutes(30), "1h30m0s"},
      {milliseconds(1500), "1.5s"},
      {milliseconds(50), "50ms"},
      {nanoseconds(1500), "1.5µs"},
      {nanoseconds(7), "7ns"},
      {-seconds(2), "-2s"},
  };
  // Formatting writes h, m and s together from an hour up and picks ms, µs or ns below a second;
  // each text must parse back to the same value.
  for (const auto& c : cases) {
    EXPECT_EQ(FormatDuration(c.d), c.want);
    EXPECT_EQ(*ParseDuration(FormatDuration(c.d)), c.d) << c.want;
  }
}

class Rfc3339 : public ::testing::Test {
 protected:
  // Pins TZ and calls tzset so the local offset FormatRfc3339 writes is known; TearDown puts back
  // the earlier value, or removes TZ if there was none.
  void SetUp() override {
    const char* tz = std::getenv("TZ");
    saved_ = tz ? tz : "";
    had_ = tz != nullptr;
    setenv("TZ", "Europe/Berlin", 1);
    tzset();
  }
  void TearDown() override {
    if (had_) {
      setenv("TZ", saved_.c_str(), 1);
    } else {
      unsetenv("TZ");
    }
    tzset();
  }
  std::string saved_;
  bool had_ = false;
};

TEST_F(Rfc3339, WritesLocalOffsetAndTrimmedFraction) {
  auto t = *ParseRfc3339("2024-06-01T08:05:00.120Z");
  // 08:05 UTC in June is 10:05 at Berlin's summer offset of +02:00, and .120 is written with its
  // trailing zero dropped.
  EXPECT_EQ(FormatRfc3339(t), "2024-06-01T10:05:00.12+02:00");
  EXPECT_EQ(*ParseRfc3339(FormatRfc3339(t)), t);
  auto winter = *ParseRfc3339("2024-01-01T00:00:00.000000001+01:00");
  // In January the offset is +01:00, and a single nanosecond survives, so the fraction keeps up to
  // nine digits.
  EXPECT_EQ(FormatRfc3339(winter), "2024-01-01T00:00:00.000000001+01:00");
}

TEST_F(Rfc3339, ZeroTimeIsTheNoTimeForm) {
  // The zero TimePoint is written in UTC with Z, not at the local offset.
  EXPECT_EQ(FormatRfc3339(TimePoint{}), "0001-01-01T00:00:00Z");
  EXPECT_EQ(*ParseRfc3339("0001-01-01T00:00:00Z"), TimePoint{});
}

TEST_F(Rfc3339, RefusesMalformedTexts) {
  for (const char* bad : {"", "2024-06-01", "2024-06-01T10:05:00", "2024-13-01T00:00:00Z",
                          "2024-02-30T00:00:00Z", "2024-06-01T10:05:00.Z",
                          "2024-06-01T10:05:00+0200", "2024-06-01T10:05:00Zjunk"}) {
    EXPECT_FALSE(ParseRfc3339(bad).has_value()) << bad;
  }
}

}  // namespace
}  // namespace norvane
