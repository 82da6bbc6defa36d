#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "util/error.hpp"
#include "util/time.hpp"

namespace norvane::log {

enum class Level { kPanic = 0, kFatal, kError, kWarn, kInfo, kDebug, kTrace };

/// One structured field; values are rendered to text when the field is made.
struct Field {
  Field(std::string k, std::string v) : key(std::move(k)), value(std::move(v)) {}
  Field(std::string k, std::string_view v) : key(std::move(k)), value(v) {}
  Field(std::string k, const char* v) : key(std::move(k)), value(v) {}
  Field(std::string k, bool v) : key(std::move(k)), value(v ? "true" : "false") {}
  Field(std::string k, int v) : key(std::move(k)), value(std::to_string(v)) {}
  Field(std::string k, long v) : key(std::move(k)), value(std::to_string(v)) {}
  Field(std::string k, long long v) : key(std::move(k)), value(std::to_string(v)) {}
  Field(std::string k, unsigned v) : key(std::move(k)), value(std::to_string(v)) {}
  Field(std::string k, unsigned long v) : key(std::move(k)), value(std::to_string(v)) {}
  Field(std::string k, unsigned long long v) : key(std::move(k)), value(std::to_string(v)) {}
  Field(std::string k, double v);
  Field(std::string k, Duration v) : key(std::move(k)), value(FormatDuration(v)) {}
  Field(std::string k, const Error& e) : key(std::move(k)), value(e.Message()) {}

  std::string key;
  std::string value;
};
using Fields = std::vector<Field>;

/// Where formatted lines go. Implementations must be safe to call from many threads.
class Sink {
 public:
  virtual ~Sink() = default;
  virtual void Write(Level level, const std::string& line) = 0;
};

/// A structured logger. Safe to use from many threads; one entry is one whole line.
class Logger {
 public:
  Logger();
  ~Logger();
  Logger(const Logger&) = delete;
  Logger& operator=(const Logger&) = delete;

  void Log(Level level, std::string_view message, const Fields& fields = {}) const;
  void Panic(std::string_view m, const Fields& f = {}) const { Log(Level::kPanic, m, f); }
  void Fatal(std::string_view m, const Fields& f = {}) const { Log(Level::kFatal, m, f); }
  void Error(std::string_view m, const Fields& f = {}) const { Log(Level::kError, m, f); }
  void Warn(std::string_view m, const Fields& f = {}) const { Log(Level::kWarn, m, f); }
  void Info(std::string_view m, const Fields& f = {}) const { Log(Level::kInfo, m, f); }
  void Debug(std::string_view m, const Fields& f = {}) const { Log(Level::kDebug, m, f); }
  void Trace(std::string_view m, const Fields& f = {}) const { Log(Level::kTrace, m, f); }

  bool Enabled(Level level) const;
  void SetLevel(Level level);
  /// Replaces the console output (standard error by default); nullptr discards it.
  void SetConsole(std::shared_ptr<Sink> sink);
  /// Adds a forwarding target such as syslog; every written entry also goes there.
  void AddHook(std::shared_ptr<Sink> sink);

 private:
  struct State;
  std::unique_ptr<State> state_;
};

using LoggerPtr = std::shared_ptr<Logger>;

/// The process-wide standard logger.
Logger& Standard();

/// The standard logger for components that take a LoggerPtr; it is never destroyed.
LoggerPtr StandardPtr();

/// A logger that writes nowhere, for components built without one.
LoggerPtr Discard();

/// Accepts "panic", "fatal", "error", "warn", "warning", "info", "debug", "trace" in any case.
Result<Level> ParseLevel(std::string_view name);

/// The console line: coloured four-letter level, message padded to 44 columns, fields sorted by
/// key as " key=value", newline at the end. Control characters and bytes that are not UTF-8 are
/// written escaped ("\n", "\x1b", "\u0085"), in the message as in the values, so an entry is
/// always one line and cannot forge another. A value that is empty or holds a blank, a quote, a
/// backslash, "=" or an escaped character is written quoted so the line stays parseable.
std::string FormatLine(Level level, std::string_view message, const Fields& fields);

/// One logger's settings (the log.<name> section of the configuration).
struct Options {
  /// "" (none), "local", or "host:port/udp" / "host:port/tcp".
  std::string Syslog;
  std::string Level = "INFO";
  std::string SyslogLevel = "INFO";
  /// False discards the console output; syslog forwarding still happens.
  bool Stdout = true;
};

inline const Error kErrSyslogTarget{"[log]syslog can be either 'local' or 'host:port/protocol'"};

/// A new logger (standard error, info, no syslog) configured with `options`.
Result<LoggerPtr> New(const Options& options);
/// Applies `options` to an existing logger; on failure the logger is left unchanged.
Status Configure(Logger& logger, const Options& options);

}  // namespace norvane::log
