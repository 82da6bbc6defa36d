/*
 * Keeps sessions in a map under one mutex. Each method locks it for the whole of its work, except
 * RemoveSessionByUserID, which scans a copied snapshot and then goes through RemoveSession. Expiry
 * is tested against Clock::now: AddSession purges the whole map, and Get erases only the entry it
 * looks up.
 */
#include "storage/sessions/session_store.hpp"

#include <vector>

namespace norvane::storage::sessions {

SessionStore::SessionStore(log::LoggerPtr logger)
    : logger_(logger ? std::move(logger) : log::Discard()) {}

void SessionStore::DropExpiredLocked(TimePoint now) {
  // Caller must hold mutex_. A session expires exactly at its ExpirationAt, because the test is
  // "<=".
  std::erase_if(sessions_, [now](const auto& entry) { return entry.second.ExpirationAt <= now; });
}

Status SessionStore::AddSession(const types::Session& session) {
  std::lock_guard lock(mutex_);
  DropExpiredLocked(Clock::now());
  // A second session with the same id replaces the first.
  sessions_.insert_or_assign(session.SessionID, session);
  return Ok();
}

Result<std::optional<types::Session>> SessionStore::Get(std::string_view session_id) {
  std::lock_guard lock(mutex_);
  auto it = sessions_.find(session_id);
  if (it == sessions_.end()) return std::optional<types::Session>{};
  if (it->second.ExpirationAt <= Clock::now()) {
    sessions_.erase(it);
    return std::optional<types::Session>{};
  }
  return std::optional<types::Session>(it->second);
}

Status SessionStore::RemoveSession(std::string_view session_id) {
  std::lock_guard lock(mutex_);
  if (auto it = sessions_.find(session_id); it != sessions_.end()) sessions_.erase(it);
  return Ok();
}

Status SessionStore::RemoveSessionByUserID(std::string_view user_id) {
  std::vector<std::pair<std::string, std::string>> snapshot;
  {
    std::lock_guard lock(mutex_);
    // Only ids and owners are copied, so the lock is released before the scan.
    for (const auto& [id, session] : sessions_) snapshot.emplace_back(id, session.UserID);
  }
  for (const auto& [session_id, owner] : snapshot) {
    // Stops at the first match in ascending session-id order, so at most one session is removed.
    if (owner == user_id) return RemoveSession(session_id);
  }
  return Ok();
}

size_t SessionStore::Size() const {
  std::lock_guard lock(mutex_);
  return sessions_.size();
}

}  // namespace norvane::storage::sessions
