#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "log/logger.hpp"

namespace norvane::testing {

/// A console that keeps every line, for tests that check what a component logged.
class LogCapture : public log::Sink {
 public:
  void Write(log::Level, const std::string& line) override {
    std::lock_guard lock(mutex_);
    lines_.push_back(line);
  }
  std::vector<std::string> Lines() const {
    std::lock_guard lock(mutex_);
    return lines_;
  }
  /// The lines without colour codes and padding: "WARN stopped db delay=1s".
  std::vector<std::string> Plain() const;

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> lines_;
};

inline std::vector<std::string> LogCapture::Plain() const {
  std::vector<std::string> out;
  for (const auto& line : Lines()) {
    std::string plain;
    for (size_t i = 0; i < line.size(); ++i) {
      if (line[i] == '\x1b') {
        while (i < line.size() && line[i] != 'm') ++i;
        continue;
      }
      if (line[i] == '\n') continue;
      if (line[i] == ' ' && !plain.empty() && plain.back() == ' ') continue;
      plain += line[i];
    }
    while (!plain.empty() && plain.back() == ' ') plain.pop_back();
    out.push_back(plain);
  }
  return out;
}

}  // namespace norvane::testing
