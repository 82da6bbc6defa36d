#pragma once

#include <algorithm>

#include "log/logger.hpp"

namespace norvane::processors {

/// `base` with `extra` laid over it: a key already present takes the later value, so an entry
/// never carries the same key twice (device and event fields share "state" and "type").
inline log::Fields WithFields(log::Fields base, const log::Fields& extra) {
  for (const auto& field : extra) {
    auto it = std::find_if(base.begin(), base.end(),
                           [&](const log::Field& f) { return f.key == field.key; });
    if (it != base.end()) {
      it->value = field.value;
    } else {
      base.push_back(field);
    }
  }
  return base;
}

}  // namespace norvane::processors
