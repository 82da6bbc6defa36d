#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "util/error.hpp"

namespace norvane {

using Clock = std::chrono::system_clock;
using TimePoint = Clock::time_point;
using Duration = std::chrono::nanoseconds;

/// Duration text as operators write it in configuration and read it in logs: "1h30m0s", "5s",
/// "1.5s", "50ms", "0s".
std::string FormatDuration(Duration d);
/// Parses "1h30m", "5s", "-1.5h", "300ms", "2us"; a bare number counts nanoseconds.
Result<Duration> ParseDuration(std::string_view text);

/// An instant of any year from 1 to 9999: seconds since the Unix epoch and nanoseconds. Wider
/// than TimePoint, whose nanosecond range ends before year 1678 and after 2262.
struct Instant {
  int64_t Seconds = 0;
  int32_t Nanos = 0;
};
/// Parses RFC 3339 with or without fractional seconds, with "Z" or a numeric offset.
Result<Instant> ParseRfc3339Instant(std::string_view text);

/// RFC 3339 with fractional seconds (trailing zeros dropped) and the local zone offset, or "Z"
/// when the local zone is UTC. The zero time point (a time never set) is written as
/// "0001-01-01T00:00:00Z", the form clients know as "no time".
std::string FormatRfc3339(TimePoint t);
/// Accepts RFC 3339 with or without fractional seconds, with "Z" or a numeric offset;
/// "0001-01-01T00:00:00Z" reads as the zero time point.
Result<TimePoint> ParseRfc3339(std::string_view text);

}  // namespace norvane
