#pragma once

#include "log/logger.hpp"

namespace norvane::api {

/// `base` followed by `extra`.
inline log::Fields With(log::Fields base, const log::Fields& extra) {
  base.insert(base.end(), extra.begin(), extra.end());
  return base;
}

}  // namespace norvane::api
