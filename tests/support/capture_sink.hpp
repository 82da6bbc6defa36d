#pragma once

#include <cstddef>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "log/logger.hpp"

namespace norvane::testing {

/// One logged entry, read back from its console line.
struct LogEntry {
  log::Level level = log::Level::kInfo;
  std::string message;
  std::map<std::string, std::string> fields;

  /// The field's value, or empty text when the entry has no such field.
  std::string Field(const std::string& key) const;
};

/// A console that keeps every entry, so tests can check what a component logged and at which
/// level.
class CaptureSink : public log::Sink {
 public:
  void Write(log::Level level, const std::string& line) override;

  std::vector<LogEntry> Entries() const;
  /// The entries with exactly this message, in logging order.
  std::vector<LogEntry> With(std::string_view message) const;
  std::size_t Count(std::string_view message) const;
  /// True when an entry with this message was logged at this level.
  bool Has(log::Level level, std::string_view message) const;
  void Clear();

 private:
  mutable std::mutex mutex_;
  std::vector<LogEntry> entries_;
};

/// Reads a console line as log::FormatLine writes it: message, then " key=value" fields.
LogEntry ParseLine(log::Level level, std::string_view line);

/// A logger that writes every entry at `level` or above to `sink` only.
log::LoggerPtr CaptureLogger(const std::shared_ptr<CaptureSink>& sink,
                             log::Level level = log::Level::kTrace);

}  // namespace norvane::testing
