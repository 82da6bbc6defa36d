#pragma once

#include <string>

#include "types/devices/state.hpp"

namespace norvane::processors {

/// The state as a metrics label. Words outside the system's vocabulary count together as
/// "other", so no peer can grow the number of series.
inline std::string StateLabel(const types::State& state) {
  return state.Priority() >= types::State("").Priority() ? "other" : state.str();
}

}  // namespace norvane::processors
