#pragma once

#include <cstdint>

namespace norvane::api::update {

/// Where an uploaded update archive lies: a byte range of an open file (the part of a spooled
/// request body that holds the file field). The descriptor stays owned by the caller.
struct UpdateArchive {
  int Fd = -1;
  uint64_t Offset = 0;
  uint64_t Length = 0;
};

}  // namespace norvane::api::update
