#pragma once

#include <map>
#include <mutex>
#include <string>

#include "log/logger.hpp"
#include "storage/storage.hpp"

namespace norvane::storage::sessions {

/// Log-in sessions in memory, each until its ExpirationAt. Get never returns a session whose
/// time is over; expired entries are dropped as they are met and whenever a session is added.
class SessionStore final : public SessionStorage {
 public:
  explicit SessionStore(log::LoggerPtr logger);

  Status AddSession(const types::Session& session) override;
  Result<std::optional<types::Session>> Get(std::string_view session_id) override;
  Status RemoveSession(std::string_view session_id) override;
  Status RemoveSessionByUserID(std::string_view user_id) override;

  /// Entries held right now, expired ones not yet dropped included.
  size_t Size() const;

 private:
  void DropExpiredLocked(TimePoint now);

  log::LoggerPtr logger_;
  mutable std::mutex mutex_;
  std::map<std::string, types::Session, std::less<>> sessions_;
};

}  // namespace norvane::storage::sessions
