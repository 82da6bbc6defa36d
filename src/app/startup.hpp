#pragma once

#include <expected>
#include <memory>
#include <string>
#include <vector>

#include "app/shutdown.hpp"
#include "config/options.hpp"
#include "log/logger.hpp"
#include "util/error.hpp"

namespace norvane::storage {
class Storage;
class Filesystem;
namespace db {
class DB;
class EventRetention;
}  // namespace db
}  // namespace norvane::storage
namespace norvane::processors {
namespace monitoring {
class MonitoringController;
}
namespace segments {
class SegmentProcessor;
}
namespace actions {
class Processor;
}
}  // namespace norvane::processors
namespace norvane::types {
class EventsConsumer;
}

namespace norvane::app {

/// What the monitoring start-up builds and the HTTP start-up uses; alive for the whole process.
struct Components {
  std::shared_ptr<storage::db::DB> DB;
  /// The root every component uses: the cache over DB, or DB itself.
  std::shared_ptr<storage::Storage> Storage;
  std::shared_ptr<storage::Filesystem> PlansFilesystem;
  std::shared_ptr<storage::Filesystem> FrontendFilesystem;
  std::shared_ptr<types::EventsConsumer> SegmentsConsumer;
  std::shared_ptr<types::EventsConsumer> ActionsConsumer;
  std::shared_ptr<processors::segments::SegmentProcessor> SegmentProcessor;
  std::shared_ptr<processors::actions::Processor> ActionsProcessor;
  std::shared_ptr<processors::monitoring::MonitoringController> Monitoring;
  /// Deletes events past their retention; null when events are kept forever.
  std::shared_ptr<storage::db::EventRetention> EventRetention;
};

/// The subsystem loggers; the standard logger is log::Standard().
struct Loggers {
  log::LoggerPtr API;
  log::LoggerPtr HTTP;
  log::LoggerPtr DB;
  log::LoggerPtr Monitoring;
  log::LoggerPtr Events;
  log::LoggerPtr Filesystem;
};

/// What the process entry hands to the component start-ups, and what they hand back.
struct Environment {
  /// "<argv[0]>: git commit=... on branch=... build date=... version=...", served by the HTTP
  /// interface as the version information.
  std::string VersionLine;
  options::Options Options;
  app::Loggers Loggers;
  /// Closed first to last at shutdown. The monitoring start-up appends its entries; the HTTP
  /// start-up puts the server in front of them.
  std::vector<BreakerDescr> ShutdownList;
  app::Components Components;
};

/// A fatal start-up failure: logged as `Message` with the field "error", then exit status 1.
struct StartupFailure {
  std::string Message;
  Error Cause;
};
using StartupStatus = std::expected<void, StartupFailure>;

/// Starts the storage and monitoring pipeline (monitoring_startup.cpp).
StartupStatus StartMonitoring(Environment& env);
/// Starts the HTTP interface (http_startup.cpp).
StartupStatus StartHTTPAPI(Environment& env);

}  // namespace norvane::app
