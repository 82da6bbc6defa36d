#pragma once

#include <chrono>
#include <ostream>
#include <string>

#include "sample_site.hpp"
#include "util/error.hpp"

namespace norvane::demo {

struct ScenarioOptions {
  /// Time from one incident to the next.
  std::chrono::milliseconds Interval{20000};
  /// Incidents to play; 0 plays on until the process is stopped.
  int Steps = 0;
};

/// Plays incidents at the simulator now and then: mostly an input that trips and comes back to
/// rest a few seconds later (the server keeps the alarm until an operator resets it), now and
/// then a device whose housing is opened and closed again. The first incident is always the
/// front door, whose segment switches the siren on. Each incident is told on `out`.
Status RunScenario(const SampleSite& site, const std::string& simulator,
                   const ScenarioOptions& options, std::ostream& out);

}  // namespace norvane::demo
