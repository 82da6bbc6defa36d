#pragma once

#include <chrono>
#include <string>

#include "log/logger.hpp"

namespace norvane::storage::db {

/// Logs "Query begin" now and "Query end" with the duration when it goes out of scope, so
/// every return path of an operation is covered.
class QueryLog {
 public:
  QueryLog(const log::Logger& logger, std::string name, std::string begin = "Query begin",
           std::string end = "Query end")
      : logger_(logger), name_(std::move(name)), end_(std::move(end)) {
    logger_.Debug(begin, {{"query", name_}});
  }
  ~QueryLog() {
    logger_.Debug(end_, {{"query", name_},
                         {"duration", std::chrono::duration_cast<Duration>(
                                          std::chrono::steady_clock::now() - start_)}});
  }
  QueryLog(const QueryLog&) = delete;
  QueryLog& operator=(const QueryLog&) = delete;

 private:
  const log::Logger& logger_;
  std::string name_;
  std::string end_;
  std::chrono::steady_clock::time_point start_ = std::chrono::steady_clock::now();
};

}  // namespace norvane::storage::db
