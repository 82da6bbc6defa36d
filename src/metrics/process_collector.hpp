#pragma once

#include <prometheus/metric_family.h>

#include <vector>

namespace norvane::metrics {

/// The process's memory, threads, CPU time, open files and start time as the kernel reports
/// them now, under the names Prometheus clients share ("process_resident_memory_bytes", ...).
/// Figures the kernel does not give are left out.
std::vector<prometheus::MetricFamily> CollectProcess();

}  // namespace norvane::metrics
