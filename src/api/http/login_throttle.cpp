/*
 * Counts failed log-ins under two keys per attempt, one for the user name and one for the client
 * address, in a single map guarded by one mutex. Failed adds the current time to both keys; once a
 * key holds MaxFailures failures inside the window it is blocked for BaseDelay, doubled for each
 * earlier refusal and capped at MaxDelay. Refusal reports the longer remaining block of the two
 * keys. Succeeded drops only the user-name key, and Sweep drops emptied entries only when the map
 * has reached its cap.
 */
#include "api/http/login_throttle.hpp"

#include <algorithm>
#include <iterator>

namespace norvane::api::http {
namespace {

// Bounds the memory a flood of invented user names can take; past it new names are not
// counted, while addresses still are.
constexpr size_t kMaxEntries = 100'000;

std::string UserKey(std::string_view username) {
  return "u:" + std::string(username);
}

std::string AddressKey(std::string_view address) {
  return "a:" + std::string(address);
}

}  // namespace

LoginThrottle::LoginThrottle(options::LoginThrottleOptions options, Now now)
    : options_(options), now_(std::move(now)) {}

std::optional<std::chrono::nanoseconds> LoginThrottle::Refusal(std::string_view username,
                                                               std::string_view address) {
  // A disabled throttle refuses nothing and, in Failed, records nothing.
  if (!options_.Enabled) return std::nullopt;
  const auto now = now_();
  std::lock_guard lock(mutex_);
  auto by_user = RefusalOf(UserKey(username), now);
  auto by_address = RefusalOf(AddressKey(address), now);
  // When both keys are blocked the caller waits for the later of the two.
  if (by_user && by_address) return std::max(*by_user, *by_address);
  return by_user ? by_user : by_address;
}

bool LoginThrottle::Failed(std::string_view username, std::string_view address) {
  if (!options_.Enabled) return false;
  const auto now = now_();
  std::lock_guard lock(mutex_);
  // Sweeping only at the cap keeps ordinary failures from scanning the whole map.
  if (entries_.size() >= kMaxEntries) Sweep(now);
  const bool user = Fail(UserKey(username), now);
  const bool addr = Fail(AddressKey(address), now);
  return user || addr;
}

void LoginThrottle::Succeeded(std::string_view username) {
  std::lock_guard lock(mutex_);
  entries_.erase(UserKey(username));
}

size_t LoginThrottle::Size() const {
  std::lock_guard lock(mutex_);
  return entries_.size();
}

std::optional<std::chrono::nanoseconds> LoginThrottle::RefusalOf(const std::string& key,
                                                                 Clock::time_point now) {
  auto it = entries_.find(key);
  // A default blocked_until lies in the past, and a block ending exactly now no longer refuses.
  if (it == entries_.end() || it->second.blocked_until <= now) return std::nullopt;
  return it->second.blocked_until - now;
}

bool LoginThrottle::Fail(const std::string& key, Clock::time_point now) {
  auto it = entries_.find(key);
  if (it == entries_.end()) {
    // At the cap a new user name is not counted at all (false), while a new address still gets an
    // entry.
    if (entries_.size() >= kMaxEntries && key.starts_with("u:")) return false;
    it = entries_.emplace(key, Entry{}).first;
  }
  Entry& entry = it->second;
  // Once the old failures have aged out and no block is running, strikes restart so the next
  // refusal is BaseDelay again.
  if (Prune(entry, now)) entry.strikes = 0;
  entry.failures.push_back(now);
  // A MaxFailures below 1 acts as 1, so every failure blocks.
  const auto limit = static_cast<size_t>(std::max<int64_t>(options_.MaxFailures, 1));
  while (entry.failures.size() > limit) entry.failures.pop_front();
  // With MaxFailures 3 the first two failures return false and the third blocks; each further
  // failure in the window keeps the deque full and blocks again.
  if (entry.failures.size() < limit) return false;
  // Every failure past the limit within the window doubles the refusal.
  auto delay = options_.BaseDelay;
  // Stops doubling once MaxDelay is reached, so many strikes never overflow: BaseDelay 1s,
  // MaxDelay 10s, strikes 5 gives 1,2,4,8,16 and then min yields 10s.
  for (int i = 0; i < entry.strikes && delay < options_.MaxDelay; ++i) delay *= 2;
  delay = std::min(delay, options_.MaxDelay);
  ++entry.strikes;
  entry.blocked_until = now + delay;
  return true;
}

bool LoginThrottle::Prune(Entry& entry, Clock::time_point now) const {
  // A failure exactly Window old already counts as expired.
  while (!entry.failures.empty() && now - entry.failures.front() >= options_.Window) {
    entry.failures.pop_front();
  }
  return entry.failures.empty() && entry.blocked_until <= now;
}

void LoginThrottle::Sweep(Clock::time_point now) {
  for (auto it = entries_.begin(); it != entries_.end();) {
    // erase returns the following iterator, so erasing does not skip or invalidate the walk.
    it = Prune(it->second, now) ? entries_.erase(it) : std::next(it);
  }
}

}  // namespace norvane::api::http
