/*
 * Checks a session's expiry and builds its log fields, with the attached user's fields first when
 * a user is filled in.
 */
#include "types/sessions/session.hpp"

namespace norvane::types {

bool Session::Expired() const {
  // The comparison is strict: at exactly ExpirationAt the session still counts as live.
  return Clock::now() > ExpirationAt;
}

log::Fields Session::Fields() const {
  log::Fields f;
  if (User) f = User->Fields();
  f.emplace_back("user_id", UserID);
  f.emplace_back("session_id", SessionID);
  f.emplace_back("expiration_at", FormatRfc3339(ExpirationAt));
  return f;
}

}  // namespace norvane::types
