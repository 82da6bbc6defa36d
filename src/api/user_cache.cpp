/*
 * Keeps users by id together with the time they were read, all under one mutex. Invalidate raises
 * a generation that Put compares against, so a read taken before a change is dropped. A lifetime
 * of zero or less turns Get and Put into no-ops.
 */
#include "api/user_cache.hpp"

namespace norvane::api {

std::optional<types::User> UserCache::Get(std::string_view id) const {
  if (lifetime_ <= Duration::zero()) return std::nullopt;
  std::lock_guard lock(mutex_);
  auto it = users_.find(id);
  // An entry exactly one lifetime old already counts as expired. It is not removed here, but stays
  // until it is overwritten or cleared.
  if (it == users_.end() || Clock::now() - it->second.read_at >= lifetime_) return std::nullopt;
  return it->second.user;
}

uint64_t UserCache::Generation() const {
  std::lock_guard lock(mutex_);
  return generation_;
}

void UserCache::Put(const types::User& user, uint64_t generation) {
  if (lifetime_ <= Duration::zero()) return;
  std::lock_guard lock(mutex_);
  if (generation != generation_) return;
  // A full cache is emptied whole rather than losing one entry, and replacing a user that is
  // already kept never clears it.
  if (users_.size() >= kCapacity && !users_.contains(user.ID)) users_.clear();
  users_.insert_or_assign(user.ID, Entry{user, Clock::now()});
}

void UserCache::Invalidate() {
  std::lock_guard lock(mutex_);
  ++generation_;
  users_.clear();
}

}  // namespace norvane::api
