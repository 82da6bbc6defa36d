#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace norvane::testing {

/// A program run as a child process in a directory of its own, its standard output and error
/// kept in files of that directory.
class ChildProcess {
 public:
  /// Starts `program` with `args` in `directory`; argv[0] is `argv0` when given.
  ChildProcess(const std::string& program, const std::vector<std::string>& args,
               const std::filesystem::path& directory,
               std::optional<std::string> argv0 = std::nullopt);
  ~ChildProcess();

  pid_t Pid() const { return pid_; }
  void Signal(int sig) const;
  /// The exit status; nullopt when the process was ended by a signal or did not end within
  /// `bound` (it is then killed).
  std::optional<int> Wait(std::chrono::milliseconds bound = std::chrono::seconds(30));
  /// True while the main thread waits in sigwait for a termination signal.
  bool WaitingForSignal() const;

  std::string Stdout() const;
  std::string Stderr() const;

 private:
  pid_t pid_ = -1;
  bool reaped_ = false;
  std::filesystem::path directory_;
};

/// The port the program listens on, from the "HTTP API Server running at" entry of its standard
/// error; 0 before that entry.
uint16_t ListeningPort(const std::string& err);

}  // namespace norvane::testing
