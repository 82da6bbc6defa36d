/*
 * Two helpers for Prometheus text expositions. SampleValue scans the text line by line for one
 * series and parses its number. PromtoolCheckMetrics writes the text to a temporary file, runs
 * promtool on it through the shell and returns what it printed along with its exit status.
 */
#include "support/metrics_text.hpp"

#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace norvane::testing {

std::optional<double> SampleValue(std::string_view exposition, std::string_view name,
                                  std::string_view labels) {
  // The prefix a line must start with, e.g. `up{job="a"} ` for name `up` and labels `job="a"`; the
  // trailing space keeps `up_total 3` from matching `up`.
  std::string series(name);
  if (!labels.empty()) series += "{" + std::string(labels) + "}";
  series += " ";
  std::istringstream lines{std::string(exposition)};
  for (std::string line; std::getline(lines, line);) {
    if (!line.starts_with(series)) continue;
    // Only the first matching line counts: an unparsable value there gives nullopt, and later
    // lines are not tried.
    try {
      return std::stod(line.substr(series.size()));
    } catch (...) {
      return std::nullopt;
    }
  }
  return std::nullopt;
}

PromtoolOutcome PromtoolCheckMetrics(const std::string& exposition) {
  namespace fs = std::filesystem;
  // The process id in the name keeps parallel test processes apart.
  const fs::path file =
      fs::temp_directory_path() / ("norvane-metrics-" + std::to_string(::getpid()) + ".txt");
  std::ofstream(file, std::ios::binary) << exposition;
  PromtoolOutcome out;
  const std::string command = "promtool check metrics < '" + file.string() + "' 2>&1";
  if (FILE* pipe = ::popen(command.c_str(), "r")) {
    char buffer[4096];
    for (size_t n; (n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;)
      out.Output.append(buffer, n);
    const int status = ::pclose(pipe);
    out.Status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    // The shell's "not found" status: no promtool to ask.
    if (out.Status == 127) out.Status = -1;
  }
  fs::remove(file);
  return out;
}

}  // namespace norvane::testing
