/*
 * Reads the process's own figures from /proc and the C library and turns each into a Prometheus
 * family with a single sample. CollectProcess splits /proc/self/stat through StatFields, picks
 * fields by their proc(5) number, and adds the boot time from /proc/stat, a count of the fd
 * directory and the open-file limit. Any figure that cannot be read or parsed is left out of the
 * result rather than reported as zero.
 */
#include "metrics/process_collector.hpp"

#include <sys/resource.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <limits>
#include <optional>
#include <sstream>
#include <string>

namespace norvane::metrics {
namespace {

// Builds a family of one sample: a counter type stores the value as the counter, every other type
// stores it as a gauge.
prometheus::MetricFamily Family(std::string name, std::string help, prometheus::MetricType type,
                                double value) {
  prometheus::ClientMetric metric;
  if (type == prometheus::MetricType::Counter) {
    metric.counter.value = value;
  } else {
    metric.gauge.value = value;
  }
  return {std::move(name), std::move(help), type, {std::move(metric)}};
}

// The fields of /proc/self/stat from the third ("state") on; the second (the command name in
// parentheses) may itself hold blanks and parentheses.
std::optional<std::vector<std::string>> StatFields() {
  std::ifstream in("/proc/self/stat");
  std::string line;
  if (!std::getline(in, line)) return std::nullopt;
  // Searching from the end finds the true closing parenthesis even when the command name holds
  // one, as in "a) b".
  auto close = line.rfind(')');
  if (close == std::string::npos) return std::nullopt;
  std::istringstream rest(line.substr(close + 1));
  return std::vector<std::string>(std::istream_iterator<std::string>(rest), {});
}

std::optional<double> BootTime() {
  std::ifstream in("/proc/stat");
  std::string key;
  double value = 0;
  while (in >> key) {
    if (key == "btime" && in >> value) return value;
    // Skips the rest of the line, so the next read of `key` is the first word of the following
    // line.
    in.ignore(std::numeric_limits<std::streamsize>::max(), '\n');
  }
  return std::nullopt;
}

}  // namespace

std::vector<prometheus::MetricFamily> CollectProcess() {
  using prometheus::MetricType;
  std::vector<prometheus::MetricFamily> out;
  auto field = [](const std::vector<std::string>& f, size_t number) -> std::optional<double> {
    // `number` counts as in proc(5); the list starts at field 3.
    if (number < 3 || number - 3 >= f.size()) return std::nullopt;
    try {
      return std::stod(f[number - 3]);
    } catch (...) {
      return std::nullopt;
    }
  };

  // sysconf gives -1 on failure, which is why the `ticks > 0` and `page > 0` checks below guard
  // each use.
  const double ticks = static_cast<double>(sysconf(_SC_CLK_TCK));
  const double page = static_cast<double>(sysconf(_SC_PAGESIZE));
  if (auto f = StatFields()) {
    // Both are in clock ticks: 250 user plus 50 system ticks at 100 ticks per second gives 3
    // seconds.
    auto utime = field(*f, 14), stime = field(*f, 15);
    if (utime && stime && ticks > 0) {
      out.push_back(Family("process_cpu_seconds_total", "User and system CPU time spent in seconds",
                           MetricType::Counter, (*utime + *stime) / ticks));
    }
    if (auto threads = field(*f, 20)) {
      out.push_back(
          Family("process_threads", "Threads of the process", MetricType::Gauge, *threads));
    }
    if (auto vsize = field(*f, 23)) {
      out.push_back(Family("process_virtual_memory_bytes", "Virtual memory size in bytes",
                           MetricType::Gauge, *vsize));
    }
    // The resident size is counted in pages: 1000 pages of 4096 bytes give 4096000 bytes.
    if (auto rss = field(*f, 24); rss && page > 0) {
      out.push_back(Family("process_resident_memory_bytes", "Resident memory size in bytes",
                           MetricType::Gauge, *rss * page));
    }
    auto start = field(*f, 22);
    auto boot = BootTime();
    // The start field counts ticks since boot, so adding the boot time in epoch seconds places it
    // on the epoch.
    if (start && boot && ticks > 0) {
      out.push_back(Family("process_start_time_seconds",
                           "Start time of the process since the Unix epoch in seconds",
                           MetricType::Gauge, *boot + *start / ticks));
    }
  }

  std::error_code ec;
  double fds = 0;
  for (std::filesystem::directory_iterator it("/proc/self/fd", ec), end; !ec && it != end;
       it.increment(ec)) {
    ++fds;
  }
  // An error at any step drops the figure instead of reporting a partial count.
  if (!ec) {
    out.push_back(Family("process_open_fds", "Open file descriptors", MetricType::Gauge, fds));
  }
  // An unlimited soft limit has no finite figure, so the family is left out.
  if (rlimit limit{}; getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY) {
    out.push_back(Family("process_max_fds", "Limit of open file descriptors", MetricType::Gauge,
                         static_cast<double>(limit.rlim_cur)));
  }
  return out;
}

}  // namespace norvane::metrics
