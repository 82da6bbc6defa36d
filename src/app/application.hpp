#pragma once

#include <string>
#include <string_view>

#include "util/error.hpp"

namespace norvane::app {

/// Where the program file lives: the absolute directory and the file name of the invoked path.
struct ExecutableLocation {
  std::string Directory;
  std::string Name;
};

/// The directory part of `argv0` made absolute against the working directory, and its last
/// element. A bare name (found through PATH by whoever started us) is looked up in PATH.
Result<ExecutableLocation> LocateExecutable(std::string_view argv0);

/// "%s: git commit=%s on branch=%s build date=%s version=%s" with `argv0` and the build metadata.
std::string VersionLine(std::string_view argv0);

/// Logs `message` at fatal level on the standard logger with the field "error" and ends the
/// process with status 1. Usable from any task, also after start-up.
[[noreturn]] void Fatal(std::string_view message, const Error& error);

/// The process: command line, configuration, loggers, component start-up, then the wait for
/// SIGTERM or SIGINT and the orderly shutdown. Returns the exit status where it returns at all.
int Run(int argc, char** argv);

}  // namespace norvane::app
