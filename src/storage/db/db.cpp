/*
 * Builds the PostgreSQL storage root: New checks the encryption key, opens the connection pool,
 * optionally migrates the schema, and then builds one storage per kind over the same pool. All of
 * them use the connection timeout as their query timeout, and only the device storage receives the
 * password cipher. Batched device state changes are tried as one statement first and fall back to
 * one at a time.
 */
#include "storage/db/db.hpp"

#include "storage/db/migrator.hpp"

namespace norvane::storage::db {

Result<std::unique_ptr<DB>> DB::New(const options::DatabaseOptions& options, log::LoggerPtr logger,
                                    std::string commit, std::string version) {
  if (!logger) logger = log::Discard();
  // The key is checked before any connection is opened, so a bad key fails without touching the
  // server.
  auto cipher = PasswordCipher::FromHexKey(options.EncryptionKey);
  if (!cipher) return Fail(cipher.error());

  auto pool = Pool::Open(options.DSN, options.MaxConnections, options.ConnectionTimeout, logger);
  if (!pool) return Fail(pool.error());

  if (options.InitSchemaOnConnect) {
    logger->Info("Initializing database schema");
    // Migrate takes the options and logger rather than the pool, and the pool opened above is
    // closed before the failure is returned.
    if (auto ok = Migrate(options, *logger); !ok) {
      (*pool)->Close();
      return Fail(ok.error());
    }
    logger->Info("Database schema initialized successfully");
  }

  std::unique_ptr<DB> db(new DB());
  db->options_ = options;
  db->pool_ = std::move(*pool);
  db->logger_ = logger;
  db->commit_ = std::move(commit);
  db->version_ = std::move(version);
  const Duration timeout = options.ConnectionTimeout;
  // One cipher instance is shared, so every device read and write uses the same key.
  auto shared_cipher = std::make_shared<const PasswordCipher>(std::move(*cipher));
  db->devices_ = std::make_unique<db::DeviceStorage>(db->pool_, logger, timeout, shared_cipher);
  db->events_ = std::make_unique<EventStorage>(db->pool_, logger, timeout);
  db->segments_ = std::make_unique<SegmentStorage>(db->pool_, logger, timeout);
  db->plans_ = std::make_unique<PlanStorage>(db->pool_, logger, timeout);
  db->commands_ = std::make_unique<CommandStorage>(db->pool_, logger, timeout);
  db->users_ = std::make_unique<UserStorage>(db->pool_, logger, timeout);
  return db;
}

Status DB::Check() {
  // A DB without a pool reports healthy without querying.
  if (!pool_) return Ok();
  if (auto rows = pool_->Query("SELECT version();", {}, options_.ConnectionTimeout); !rows) {
    return Fail(rows.error());
  }
  return Ok();
}

Status DB::StoreDeviceStateChange(const types::DeviceStateEvent& event) {
  if (auto st = events_->AddDeviceStateEventWithState(event); !st) {
    return Wrap(kStoreEventFailed, st.error());
  }
  return Ok();
}

std::vector<Status> DB::StoreDeviceStateChanges(
    const std::vector<const types::DeviceStateEvent*>& events) {
  // Only batches of two or more take the single-statement path; an empty or one-event list goes
  // straight to the per-event base implementation.
  if (events.size() > 1 && events_->AddDeviceStateEventsWithStates(events)) {
    return std::vector<Status>(events.size(), Ok());
  }
  // A failed batch wrote nothing: each change is tried on its own, so that only the rows that
  // really cannot be written are reported.
  return Storage::StoreDeviceStateChanges(events);
}

void DB::Close() {
  // The sub-storages hold the same pool, so closing it here ends their access too.
  if (pool_) pool_->Close();
}

}  // namespace norvane::storage::db
