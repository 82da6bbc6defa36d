#pragma once

#include <functional>
#include <mutex>
#include <string_view>

#include "api/sm_error.hpp"
#include "api/update/update_archive.hpp"
#include "config/options.hpp"
#include "log/logger.hpp"

namespace norvane::api::update {

/// Installs an uploaded update archive: unpacks it into a fresh temporary directory, keeps a
/// dated copy of the current front end, installs the new front end, the versioned executable
/// and the service unit, points the service's symbolic link at the new executable, reloads the
/// service manager and ends the process one second later so that the service manager starts
/// the new version.
class SelfUpdater {
 public:
  /// Called one second after a successful update with the exit status; the default ends the
  /// process at once.
  using ExitFunction = std::function<void(int status)>;

  SelfUpdater(options::UpdateOptions options, log::LoggerPtr logger, ExitFunction exit = {});

  /// "unsupported_file_format" for a name without the ".zip" extension, an unreadable archive or
  /// one with an entry outside its own directory, "os_error" for a failed installation step.
  /// Updates run one at a time.
  ApiStatus SelfUpdate(std::string_view file_name, const UpdateArchive& archive);

  /// Prefix of the directories that hold each update's unpacked archive.
  static constexpr std::string_view kTempPrefix = "norvane_self_update_";

 private:
  ApiStatus Install(const UpdateArchive& archive, log::Fields& fields);

  options::UpdateOptions options_;
  log::LoggerPtr logger_;
  ExitFunction exit_;
  std::mutex running_;
};

}  // namespace norvane::api::update
