#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "config/options.hpp"

namespace norvane::api::http {

/// Counts failed log-ins per user name and per client address and refuses further attempts for
/// a growing time once either has failed too often within the window. Safe for concurrent use.
class LoginThrottle {
 public:
  using Clock = std::chrono::steady_clock;
  using Now = std::function<Clock::time_point()>;

  explicit LoginThrottle(options::LoginThrottleOptions options, Now now = &Clock::now);

  /// The time left before `username` or `address` may try again; none when an attempt is allowed.
  std::optional<std::chrono::nanoseconds> Refusal(std::string_view username,
                                                  std::string_view address);
  /// Notes a failed log-in; true when it starts a refusal of the user name or the address.
  bool Failed(std::string_view username, std::string_view address);
  /// A successful log-in clears the user name's failures; the address keeps its own, so one
  /// valid account cannot be used to reset guessing at others.
  void Succeeded(std::string_view username);

  /// Keys tracked now (user names and addresses).
  size_t Size() const;

 private:
  struct Entry {
    std::deque<Clock::time_point> failures;
    /// Refusals in a row; each one doubles the delay of the next.
    int strikes = 0;
    Clock::time_point blocked_until{};
  };

  std::optional<std::chrono::nanoseconds> RefusalOf(const std::string& key, Clock::time_point now);
  bool Fail(const std::string& key, Clock::time_point now);
  /// Forgets failures older than the window; true when nothing is left to remember.
  bool Prune(Entry& entry, Clock::time_point now) const;
  void Sweep(Clock::time_point now);

  const options::LoginThrottleOptions options_;
  const Now now_;
  mutable std::mutex mutex_;
  std::unordered_map<std::string, Entry> entries_;
};

}  // namespace norvane::api::http
