#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "log/logger.hpp"
#include "util/error.hpp"
#include "util/time.hpp"

namespace norvane::options {

/// The database options (postgres.*).
struct DatabaseOptions {
  std::string DSN;
  Duration ConnectionTimeout = std::chrono::seconds(5);
  int32_t MaxConnections = 25;
  bool InitSchemaOnConnect = true;
  bool MigrationEnabled = true;
  int64_t MigrationVersion = 0;
  bool MigrateToLatest = true;
  /// Bound of the whole schema migration run (postgres.migration_timeout).
  Duration MigrationTimeout = std::chrono::minutes(10);
  /// Hash of the initial administrator's password (128 lower-case hex digits), inserted by the
  /// schema migration that creates users. No built-in value.
  std::string AdminPasswordHash;
  /// Key that encrypts controller passwords at rest: 64 hex digits (256 bits). No built-in value.
  std::string EncryptionKey;
};

/// Limits of the log-in throttle (api.http.login_throttle.*).
struct LoginThrottleOptions {
  bool Enabled = true;
  /// Failed log-ins of one user name, or from one address, within Window that start a refusal.
  int64_t MaxFailures = 5;
  Duration Window = std::chrono::minutes(5);
  /// The first refusal; each further one within the window doubles it, up to MaxDelay.
  Duration BaseDelay = std::chrono::seconds(30);
  Duration MaxDelay = std::chrono::minutes(15);
};

/// api.http.* and the shutdown bound. The server reads a non-positive limit, time or count as
/// its default.
struct HTTPAPIOptions {
  /// "host:port"; an empty host listens on every interface, an empty port is 80.
  std::string Addr;
  std::string FrontendDirectory = "./frontend";
  bool DebugMode = false;
  /// Serves the Prometheus series at "/metrics" (api.http.metrics).
  bool Metrics = true;
  Duration ShutdownTimeout = std::chrono::seconds(5);
  /// Largest request body of an authenticated request (api.http.body_limit).
  int64_t BodyLimit = 16 << 20;
  /// Largest request line plus header fields (api.http.header_limit).
  int64_t HeaderLimit = 64 << 10;
  /// Time to receive a whole request header once it has begun (api.http.read_header_timeout).
  Duration ReadHeaderTimeout = std::chrono::seconds(10);
  /// Time to receive a request body (api.http.read_timeout).
  Duration ReadTimeout = std::chrono::seconds(60);
  /// Time to send one response (api.http.write_timeout).
  Duration WriteTimeout = std::chrono::seconds(60);
  /// How long a kept-alive connection may wait for its next request (api.http.idle_timeout).
  Duration IdleTimeout = std::chrono::seconds(60);
  /// Threads that run the blocking work of requests (api.http.workers).
  int64_t Workers = 16;
  /// Threads that serve connections; 0 means one per processor core (api.http.io_threads).
  int64_t IOThreads = 0;
  /// PEM certificate chain and private key files; with both set the port serves HTTPS and WSS
  /// only (api.http.tls_certificate, api.http.tls_private_key).
  std::string TLSCertificate;
  std::string TLSPrivateKey;
  LoginThrottleOptions LoginThrottle;
};

/// Either both TLS files are named or neither; an error names the one missing.
Status CheckTLSFiles(const HTTPAPIOptions& options);

struct MonitoringOptions {
  Duration Timeout = std::chrono::seconds(2);
  int64_t EventChanBuffer = 100;
};

struct UpdateOptions {
  std::string ExecutableDirectory;
  std::string FrontendDirectory;
  std::string ExecutableName;
  std::string SystemDDirectory = "/etc/systemd/system/";
  std::string ServiceName = "norvane.service";
  std::string SymlinkName = "norvane";
  /// The service manager's control program, run with "daemon-reload" after an update.
  std::string SystemctlPath = "/usr/bin/systemctl";
};

struct APIProcessorOptions {
  UpdateOptions Update;
  std::vector<std::string> SupportedImagesTypes{"jpeg", "png", "jpg"};
  int64_t PlanImageFilenameLength = 8;
  Duration TokenExpiry = std::chrono::hours(24);
  int64_t TokenLength = 50;
  std::string TokenSecret;
};

struct AppOptions {
  Duration ShutdownTimeout = std::chrono::seconds(5);
  bool UseCache = true;
};

/// Housekeeping of the event journal (events.*).
struct EventsOptions {
  /// Events older than this are deleted; zero keeps them forever (events.retention).
  Duration Retention{0};
  /// How often old events are looked for (events.retention_interval).
  Duration RetentionInterval = std::chrono::hours(1);
  /// Rows deleted per statement, so no statement holds the table long (events.retention_batch).
  int64_t RetentionBatch = 1000;
};

/// A file storage's options (plans.*, and the front-end directory).
struct FilesystemOptions {
  std::string WorkingDirectory;
  bool InitIfNotExists = false;
  bool BrowseDirectories = false;
};

/// One logger's options (log.<name>.*).
using LoggerOptions = log::Options;

struct Options {
  DatabaseOptions Database;
  HTTPAPIOptions HTTPAPI;
  MonitoringOptions Monitoring;
  APIProcessorOptions ProcessorOptions;
  AppOptions ApplicationOptions;
  EventsOptions Events;
  FilesystemOptions PlansBackgroundsStorage;
  FilesystemOptions FrontendStorage;
  LoggerOptions StandartLogger;
  LoggerOptions HTTPLogger;
  LoggerOptions APILogger;
  LoggerOptions DBLogger;
  LoggerOptions MonitoringLogger;
  LoggerOptions EventsLogger;
  LoggerOptions FilesystemLogger;
};

/// Finds "<name>.<ext>" in the working directory, then /etc/, and reads it with every default
/// applied. An empty name means "config".
Result<Options> NewFromFile(const std::string& name, const std::string& executable_directory,
                            const std::string& executable_name);

/// NewFromFile searching `directories` in their order.
Result<Options> NewFromDirectories(const std::string& name,
                                   const std::vector<std::string>& directories,
                                   const std::string& executable_directory,
                                   const std::string& executable_name);

}  // namespace norvane::options
