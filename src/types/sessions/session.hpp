#pragma once

#include <optional>
#include <string>

#include "log/logger.hpp"
#include "types/users/user.hpp"
#include "util/time.hpp"

namespace norvane::types {

/// A server-side log-in session; never sent as JSON.
struct Session {
  std::string UserID;
  std::string SessionID;
  /// The current user record, filled by authentication for the request at hand.
  std::optional<types::User> User;
  TimePoint ExpirationAt{};

  /// True when the current time is after ExpirationAt.
  bool Expired() const;
  /// The user's fields when there is a user, then "user_id", "session_id", "expiration_at".
  log::Fields Fields() const;
};

}  // namespace norvane::types
