#pragma once

#include <expected>
#include <string>
#include <vector>

#include "app/logger/logger.hpp"
#include "app/options/options.hpp"
#include "app/shutdown.hpp"
#include "util/error.hpp"

namespace norvane::app {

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
