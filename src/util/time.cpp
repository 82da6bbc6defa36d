/*
 * Converts durations to and from compact unit-suffixed text, and time points to and from RFC 3339.
 * FormatDuration writes sub-second values in ns, µs or ms and longer ones as hours, minutes and
 * fractional seconds. ParseDuration reads either a bare nanosecond count or a sequence of
 * number-unit pairs. RFC 3339 text goes through ParseRfc3339Instant, which yields seconds since
 * 1970 plus nanoseconds, and ParseRfc3339 range-checks that pair into a TimePoint. The default
 * TimePoint is written and read as a fixed zero-time string.
 */
#include "util/time.hpp"

#include <array>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <ctime>
#include <limits>

namespace norvane {
namespace {

// One unit suffix and the number of nanoseconds it stands for.
struct Unit {
  std::string_view name;
  int64_t ns;
};
// Longest names first so "ms" is not read as "m".
constexpr std::array<Unit, 7> kUnits{{{"ns", 1},
                                      {"us", 1'000},
                                      {"µs", 1'000},
                                      {"ms", 1'000'000},
                                      {"s", 1'000'000'000},
                                      {"m", 60'000'000'000},
                                      {"h", 3'600'000'000'000}}};

// Writes v / 10^prec with trailing zeros of the fraction dropped.
void AppendFraction(std::string& out, uint64_t v, int prec) {
  // For example, v = 1500 with prec = 3 writes "1", then the fraction 500 becomes "500", trimmed
  // to "5", giving "1.5".
  uint64_t pow = 1;
  for (int i = 0; i < prec; ++i) pow *= 10;
  out += std::to_string(v / pow);
  uint64_t frac = v % pow;
  if (frac == 0) return;
  // Digits are filled from the right so that leading zeros survive: frac 5 with prec 3 becomes
  // "005".
  std::string digits(prec, '0');
  for (int i = prec - 1; i >= 0; --i, frac /= 10) digits[i] = static_cast<char>('0' + frac % 10);
  while (!digits.empty() && digits.back() == '0') digits.pop_back();
  out += '.';
  out += digits;
}

}  // namespace

std::string FormatDuration(Duration d) {
  int64_t n = d.count();
  if (n == 0) return "0s";
  std::string out;
  bool neg = n < 0;
  // Negates as -(n + 1) + 1 so that the most negative int64 does not overflow before the cast.
  uint64_t u = neg ? static_cast<uint64_t>(-(n + 1)) + 1 : static_cast<uint64_t>(n);
  if (neg) out += '-';
  // Below one second a single unit is used: 1500 ns prints as 1.5µs and 2500000 ns as 2.5ms.
  if (u < 1'000'000'000) {
    if (u < 1'000) {
      out += std::to_string(u) + "ns";
    } else if (u < 1'000'000) {
      AppendFraction(out, u, 3);
      out += "µs";
    } else {
      AppendFraction(out, u, 6);
      out += "ms";
    }
    return out;
  }
  // From one second upward, 3725.5 s gives 1h2m5.5s. Minutes are printed whenever hours are, even
  // as 0m.
  uint64_t hours = u / 3'600'000'000'000ULL;
  u %= 3'600'000'000'000ULL;
  uint64_t minutes = u / 60'000'000'000ULL;
  u %= 60'000'000'000ULL;
  if (hours > 0) out += std::to_string(hours) + "h";
  if (hours > 0 || minutes > 0) out += std::to_string(minutes) + "m";
  AppendFraction(out, u, 9);
  out += "s";
  return out;
}

Result<Duration> ParseDuration(std::string_view text) {
  const std::string original(text);
  auto invalid = [&] { return Fail("invalid duration \"" + original + "\""); };
  std::string_view s = text;
  bool neg = false;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s.empty()) return invalid();
  if (s == "0") return Duration(0);
  // A bare integer counts nanoseconds.
  {
    int64_t v = 0;
    // A bare integer such as "1500" means 1500 ns and needs no unit.
    auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    if (ec == std::errc() && p == s.data() + s.size()) return Duration(neg ? -v : v);
  }
  // Sums in long double so that fractions such as "1.5h" work; each term is a number followed by a
  // unit.
  long double total = 0;
  while (!s.empty()) {
    size_t i = 0;
    while (i < s.size() && ((s[i] >= '0' && s[i] <= '9') || s[i] == '.')) ++i;
    if (i == 0) return invalid();
    std::string number(s.substr(0, i));
    if (number == ".") return invalid();
    s.remove_prefix(i);
    const Unit* unit = nullptr;
    for (const auto& u : kUnits) {
      // The first matching name in kUnits wins, which is why the longer names are listed first.
      if (s.substr(0, u.name.size()) == u.name) {
        unit = &u;
        break;
      }
    }
    if (unit == nullptr) return invalid();
    s.remove_prefix(unit->name.size());
    char* end = nullptr;
    long double value = std::strtold(number.c_str(), &end);
    if (end != number.c_str() + number.size()) return invalid();
    total += value * static_cast<long double>(unit->ns);
    // Checked after every term, so a long run of pairs cannot grow past int64 before the final
    // rounding.
    if (total > static_cast<long double>(std::numeric_limits<int64_t>::max())) return invalid();
  }
  // Rounds to the nearest nanosecond: "1.5ns" gives 2.
  auto ns = static_cast<int64_t>(std::llround(total));
  return Duration(neg ? -ns : ns);
}

namespace {
// FormatRfc3339 writes this text for the default TimePoint, and ParseRfc3339 maps it back there
// through kZeroTimeSeconds.
constexpr std::string_view kZeroTime = "0001-01-01T00:00:00Z";
constexpr int64_t kZeroTimeSeconds = -62135596800;
}  // namespace

std::string FormatRfc3339(TimePoint t) {
  if (t == TimePoint{}) return std::string(kZeroTime);
  auto ns_total =
      std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
  // Division truncates toward zero, so before 1970 the fraction is negative. Borrowing one second
  // brings it into 0..999999999, so -1.5 s becomes secs -2 and frac 500000000.
  int64_t secs = ns_total / 1'000'000'000;
  int64_t frac = ns_total % 1'000'000'000;
  if (frac < 0) {
    frac += 1'000'000'000;
    secs -= 1;
  }
  std::time_t tt = static_cast<std::time_t>(secs);
  std::tm tm{};
  // The time is broken down in the process's local time zone, so the text carries that zone's
  // offset rather than always Z.
  localtime_r(&tt, &tm);
  char buf[64];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &tm);
  std::string out(buf);
  if (frac != 0) {
    std::string digits(9, '0');
    // Nine digits with trailing zeros dropped, so 500000000 ns is written as .5.
    for (int i = 8; i >= 0; --i, frac /= 10) digits[i] = static_cast<char>('0' + frac % 10);
    while (digits.back() == '0') digits.pop_back();
    out += '.';
    out += digits;
  }
  long off = tm.tm_gmtoff;
  if (off == 0) {
    out += 'Z';
  } else {
    char sign = off < 0 ? '-' : '+';
    off = off < 0 ? -off : off;
    // The offset is written as ±hh:mm, so 19800 seconds prints as +05:30.
    std::snprintf(buf, sizeof buf, "%c%02ld:%02ld", sign, off / 3600, (off % 3600) / 60);
    out += buf;
  }
  return out;
}

Result<Instant> ParseRfc3339Instant(std::string_view text) {
  auto invalid = [&] { return Fail("invalid RFC 3339 time \"" + std::string(text) + "\""); };
  // Parses exactly len characters at pos as an integer; a field running past the end or containing
  // a non-digit returns false.
  auto num = [&](size_t pos, size_t len, int& out) {
    if (pos + len > text.size()) return false;
    auto [p, ec] = std::from_chars(text.data() + pos, text.data() + pos + len, out);
    return ec == std::errc() && p == text.data() + pos + len;
  };
  int y, mo, d, h, mi, s;
  if (text.size() < 20 || !num(0, 4, y) || text[4] != '-' || !num(5, 2, mo) || text[7] != '-' ||
      !num(8, 2, d) || (text[10] != 'T' && text[10] != 't') || !num(11, 2, h) || text[13] != ':' ||
      !num(14, 2, mi) || text[16] != ':' || !num(17, 2, s)) {
    return invalid();
  }
  using namespace std::chrono;
  const year_month_day ymd{year(y), month(static_cast<unsigned>(mo)),
                           day(static_cast<unsigned>(d))};
  // s may be 60 to admit a leap second, which is then counted as the first second of the next
  // minute.
  if (!ymd.ok() || h > 23 || mi > 59 || s > 60) return invalid();
  size_t pos = 19;
  int32_t nanos = 0;
  if (pos < text.size() && text[pos] == '.') {
    ++pos;
    int digits = 0;
    // Digits beyond the ninth are consumed but ignored, which truncates to nanoseconds. Fewer
    // digits are scaled up, so .5 becomes 500000000.
    while (pos < text.size() && text[pos] >= '0' && text[pos] <= '9') {
      if (digits < 9) {
        nanos = nanos * 10 + (text[pos] - '0');
        ++digits;
      }
      ++pos;
    }
    if (digits == 0) return invalid();
    for (; digits < 9; ++digits) nanos *= 10;
  }
  int64_t offset = 0;
  if (pos < text.size() && (text[pos] == 'Z' || text[pos] == 'z')) {
    ++pos;
  } else if (pos < text.size() && (text[pos] == '+' || text[pos] == '-')) {
    int oh, om;
    if (!num(pos + 1, 2, oh) || pos + 3 >= text.size() || text[pos + 3] != ':' ||
        !num(pos + 4, 2, om) || oh > 23 || om > 59) {
      return invalid();
    }
    // Subtracting the offset from local time gives UTC: 10:00+02:00 is 08:00 UTC.
    offset = (oh * 3600 + om * 60) * (text[pos] == '-' ? -1 : 1);
    pos += 6;
  } else {
    return invalid();
  }
  if (pos != text.size()) return invalid();
  // Days since 1970 for the civil date, negative for dates before 1970.
  const int64_t days = sys_days(ymd).time_since_epoch().count();
  return Instant{days * 86400 + h * 3600 + mi * 60 + s - offset, nanos};
}

Result<TimePoint> ParseRfc3339(std::string_view text) {
  auto instant = ParseRfc3339Instant(text);
  if (!instant) return Fail(instant.error());
  // The exact zero-time instant returns the default TimePoint instead of a far-past time the
  // 64-bit clock cannot hold.
  if (instant->Seconds == kZeroTimeSeconds && instant->Nanos == 0) return TimePoint{};
  // The clock counts nanoseconds in 64 bits: about 292 years either side of 1970.
  constexpr int64_t kLimit = std::numeric_limits<int64_t>::max() / 1'000'000'000 - 1;
  if (instant->Seconds > kLimit || instant->Seconds < -kLimit) {
    return Fail("RFC 3339 time \"" + std::string(text) + "\" is out of range");
  }
  // Seconds and nanoseconds are summed as chrono durations before being converted to the clock's
  // tick.
  return TimePoint(std::chrono::duration_cast<Clock::duration>(
      std::chrono::seconds(instant->Seconds) + std::chrono::nanoseconds(instant->Nanos)));
}

}  // namespace norvane
