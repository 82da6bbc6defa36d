/*
 * Declares the database-backed UsersStorage. It holds a shared connection Pool, a logger and a
 * timeout applied to queries. The private Read turns a where text and its Params into a list of
 * users. AddAllowed stores the allowed device and segment lists of a whole user.
 */
#pragma once

#include <memory>

#include "log/logger.hpp"
#include "storage/db/pool.hpp"
#include "storage/storage.hpp"

namespace norvane::storage::db {

/// Users with their group and allowed device and segment lists.
class UserStorage final : public storage::UsersStorage {
 public:
  UserStorage(std::shared_ptr<Pool> pool, log::LoggerPtr logger, Duration query_timeout);

  Status AddUser(const types::User& user) override;
  Status UpdateUser(const types::User& user) override;
  Result<std::optional<types::User>> GetUserByID(std::string_view id) override;
  Result<std::optional<types::User>> GetUserByName(std::string_view username) override;
  Result<std::vector<types::User>> GetUsers() override;
  Status DeleteUser(std::string_view id) override;
  Status DeleteAllowedDevices(std::string_view user_id, const IDs& device_ids) override;
  Status DeleteAllowedSegments(std::string_view user_id, const IDs& segment_ids) override;

 private:
  Result<std::vector<types::User>> Read(std::string_view where, const Params& params);
  Status AddAllowed(const types::User& user);

  // Shared ownership, so the pool outlives this storage as long as any holder keeps it.
  std::shared_ptr<Pool> pool_;
  log::LoggerPtr logger_;
  Duration query_timeout_;
};

}  // namespace norvane::storage::db
