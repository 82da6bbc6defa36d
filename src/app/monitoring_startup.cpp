/*
 * Builds the storage and monitoring pipeline in dependency order and stores each part in
 * env.Components: the two file storages, the database, the optional cache, the segment and actions
 * processors, the monitoring controller and, when configured, event retention. Any failure returns
 * a StartupFailure at once, leaving the parts already built in Components. Both the monitoring
 * controller and the segment processor feed the actions consumer. Shutdown entries are appended in
 * the order monitoring, segments consumer, segment processor, event retention, database, so the
 * database closes after everything that uses it.
 */
#include "app/build_info.hpp"
#include "app/startup.hpp"
#include "processors/actions/actions_processor.hpp"
#include "processors/monitoring/controller.hpp"
#include "processors/segments/segment_processor.hpp"
#include "storage/cache/cache.hpp"
#include "storage/db/db.hpp"
#include "storage/db/event_retention.hpp"
#include "storage/filesystem/file_storage.hpp"
#include "types/events/events_consumer.hpp"

namespace norvane::app {
namespace {

StartupStatus Failure(std::string message, Error cause) {
  return std::unexpected(StartupFailure{std::move(message), std::move(cause)});
}

// Holds the cache and the database it stands in front of, so the cache never outlives the
// root it reads through.
struct CachedStorage {
  std::shared_ptr<storage::db::DB> db;
  storage::cache::Cache cache;
  // db is declared first, so it is set before cache binds to *db; reordering the members would
  // hand the cache a null pointer.
  CachedStorage(std::shared_ptr<storage::db::DB> d, log::LoggerPtr logger)
      : db(std::move(d)), cache(*db, std::move(logger)) {}
};

}  // namespace

StartupStatus StartMonitoring(Environment& env) {
  const auto& opts = env.Options;
  auto& c = env.Components;
  const auto& loggers = env.Loggers;

  auto plans =
      storage::filesystem::FileStorage::New(opts.PlansBackgroundsStorage, loggers.Filesystem);
  if (!plans) return Failure("Unable to initialize plans filesystem", plans.error());
  c.PlansFilesystem = std::move(*plans);

  auto frontend = storage::filesystem::FileStorage::New(opts.FrontendStorage, loggers.Filesystem);
  if (!frontend) return Failure("Unable to initialize frontend filesystem", frontend.error());
  c.FrontendFilesystem = std::move(*frontend);

  auto db = storage::db::DB::New(opts.Database, loggers.DB, build::kGitCommit, build::kVersion);
  if (!db) return Failure("Coudln't initialize database", db.error());
  c.DB = std::move(*db);

  if (opts.ApplicationOptions.UseCache) {
    // The storage is started before it is published; after that, every component reads through the
    // cache.
    auto cached = std::make_shared<CachedStorage>(c.DB, loggers.DB);
    cached->cache.RunUpdaters();
    // Aliasing constructor: Storage points at the cache but shares ownership of the whole
    // CachedStorage, so the database stays alive as long as any holder of Storage does.
    c.Storage = std::shared_ptr<storage::Storage>(cached, &cached->cache);
  } else {
    // Without a cache, Storage and DB are the same object.
    c.Storage = c.DB;
  }

  c.SegmentsConsumer = types::NewEventsConsumer();
  loggers.Monitoring->Warn("Segments consumer created", {{"consumer", c.SegmentsConsumer->Uid()}});

  c.SegmentProcessor = processors::segments::New(c.Storage, loggers.Monitoring, c.SegmentsConsumer);

  c.ActionsConsumer = types::NewEventsConsumer();
  c.ActionsProcessor = processors::actions::New(c.ActionsConsumer, c.Storage, loggers.Monitoring);
  // A failed warm-up ends start-up before the processor starts listening.
  if (auto st = c.ActionsProcessor->WarmUp(); !st) {
    return Failure("Couldn't warm up actions processor", st.error());
  }
  c.ActionsProcessor->Listen();

  auto monitoring = processors::monitoring::New(c.Storage, loggers.Monitoring, opts.Monitoring,
                                                c.SegmentProcessor, c.ActionsProcessor);
  if (!monitoring) return Failure("Couldn't initialize monitoring", monitoring.error());
  c.Monitoring = std::move(*monitoring);

  // The actions consumer receives events from both the monitoring controller and the segment
  // processor.
  c.Monitoring->AddConsumer(c.ActionsConsumer);
  c.SegmentProcessor->AddConsumer(c.ActionsConsumer);

  c.SegmentProcessor->UpdateSegmentsState();

  // Fan-out starts after segment state is loaded and before devices are added and the timer
  // starts.
  c.Monitoring->StartFanOut();

  // Read through Storage, so through the cache when one is enabled.
  auto devices = c.Storage->DeviceStorage().GetDevices();
  if (!devices) return Failure("Couldn't get devices on init", devices.error());
  c.Monitoring->AddDevices(*devices);

  c.Monitoring->StartTimer();

  // A zero or negative retention leaves EventRetention null, so events are kept.
  if (opts.Events.Retention > Duration::zero()) {
    // Aliasing again: the runner points at the database's pool while sharing ownership of the
    // database itself.
    c.EventRetention = std::make_shared<storage::db::EventRetention>(
        std::shared_ptr<storage::db::Runner>(c.DB, &c.DB->Pool()), opts.Events,
        opts.Database.ConnectionTimeout, loggers.Events);
    c.EventRetention->Start();
  }

  env.ShutdownList.push_back({"monitoring", BreakerOf(c.Monitoring)});
  env.ShutdownList.push_back({"segmentsConsumer", BreakerOf(c.SegmentsConsumer)});
  env.ShutdownList.push_back({"segments processor", BreakerOf(c.SegmentProcessor)});
  if (c.EventRetention) {
    env.ShutdownList.push_back({"event retention", BreakerOf(c.EventRetention)});
  }
  // Appended last, so the database closes after every entry that uses it.
  env.ShutdownList.push_back({"db", BreakerOf(c.DB)});
  return {};
}

}  // namespace norvane::app
