/*
 * Declares the command storage over a shared connection pool, with the JSON scan shared by all
 * reads kept private.
 */
#pragma once

#include <memory>

#include "log/logger.hpp"
#include "storage/db/pool.hpp"
#include "storage/storage.hpp"

namespace norvane::storage::db {

/// Rule commands, stored whole as JSON with a few fields in columns of their own.
class CommandStorage final : public storage::CommandsStorage {
 public:
  CommandStorage(std::shared_ptr<Pool> pool, log::LoggerPtr logger, Duration query_timeout);

  Status AddOrUpdateCommand(const types::Command& command) override;
  Result<std::optional<types::Command>> GetCommandByID(std::string_view id) override;
  Result<std::vector<types::Command>> GetCommands() override;
  Status SetCommandState(std::string_view id, bool enabled) override;
  Status DeleteCommand(std::string_view id) override;

 private:
  // Runs the common SELECT with a caller's WHERE clause and wraps any failure with
  // `query_context`.
  Result<std::vector<types::Command>> Read(std::string_view where, const Params& params,
                                           std::string_view query_context);

  std::shared_ptr<Pool> pool_;
  log::LoggerPtr logger_;
  // Applied to every statement this class runs.
  Duration query_timeout_;
};

}  // namespace norvane::storage::db
