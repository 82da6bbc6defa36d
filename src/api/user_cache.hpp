#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "types/users/user.hpp"
#include "util/time.hpp"

namespace norvane::api {

/// Users as read for authentication, kept for a short time so that a burst of requests does
/// not read the same row again and again. Every user change made through the API calls
/// Invalidate() after its writes; a read that raced with such a change is never kept (the
/// generation check), so a change applies from the next request on. The lifetime only bounds
/// how long a change made outside the server (by hand in the database) stays unseen.
class UserCache {
 public:
  static constexpr Duration kDefaultLifetime = std::chrono::seconds(1);
  static constexpr std::size_t kCapacity = 1024;

  explicit UserCache(Duration lifetime = kDefaultLifetime) : lifetime_(lifetime) {}

  /// The user when read less than the lifetime ago.
  std::optional<types::User> Get(std::string_view id) const;
  /// To be taken before reading the user from storage and handed to Put.
  uint64_t Generation() const;
  /// Keeps `user` unless Invalidate() ran since `generation` was taken.
  void Put(const types::User& user, uint64_t generation);
  /// Forgets every user.
  void Invalidate();

 private:
  struct Entry {
    types::User user;
    TimePoint read_at;
  };

  Duration lifetime_;
  mutable std::mutex mutex_;
  uint64_t generation_ = 0;
  std::map<std::string, Entry, std::less<>> users_;
};

}  // namespace norvane::api
