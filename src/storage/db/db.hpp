#pragma once

#include <memory>
#include <string>

#include "config/options.hpp"
#include "log/logger.hpp"
#include "storage/db/command_storage.hpp"
#include "storage/db/device_storage.hpp"
#include "storage/db/event_storage.hpp"
#include "storage/db/plan_storage.hpp"
#include "storage/db/pool.hpp"
#include "storage/db/segment_storage.hpp"
#include "storage/db/user_storage.hpp"
#include "storage/storage.hpp"

namespace norvane::storage::db {

/// The PostgreSQL-backed storage root.
class DB final : public Storage {
 public:
  /// Opens the pool, migrates the schema when asked to, and builds the per-kind storages.
  /// Fails when the encryption key is missing or malformed, the connection string cannot be
  /// parsed, the server cannot be reached or a migration fails.
  static Result<std::unique_ptr<DB>> New(const options::DatabaseOptions& options,
                                         log::LoggerPtr logger, std::string commit,
                                         std::string version);

  /// The health probe.
  Status Check();
  void Close() override;
  /// The event and the state in one statement: either both are stored or neither.
  Status StoreDeviceStateChange(const types::DeviceStateEvent& event) override;
  std::vector<Status> StoreDeviceStateChanges(
      const std::vector<const types::DeviceStateEvent*>& events) override;

  storage::DeviceStorage& DeviceStorage() override { return *devices_; }
  storage::EventsStorage& EventsStorage() override { return *events_; }
  storage::SegmentsStorage& SegmentsStorage() override { return *segments_; }
  storage::PlansStorage& PlansStorage() override { return *plans_; }
  storage::CommandsStorage& CommandsStorage() override { return *commands_; }
  storage::UsersStorage& UsersStorage() override { return *users_; }

  db::Pool& Pool() { return *pool_; }

 private:
  DB() = default;

  options::DatabaseOptions options_;
  std::shared_ptr<db::Pool> pool_;
  log::LoggerPtr logger_;
  std::string commit_;
  std::string version_;
  std::unique_ptr<db::DeviceStorage> devices_;
  std::unique_ptr<EventStorage> events_;
  std::unique_ptr<SegmentStorage> segments_;
  std::unique_ptr<PlanStorage> plans_;
  std::unique_ptr<CommandStorage> commands_;
  std::unique_ptr<UserStorage> users_;
};

}  // namespace norvane::storage::db
