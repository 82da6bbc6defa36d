#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

/// The entry every fuzz target defines: libFuzzer calls it in a fuzzing build, the replay driver
/// feeds it the committed corpus in an ordinary one. It must not crash, leak or hang on any input.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

namespace norvane::fuzz {

inline std::string_view Text(const uint8_t* data, size_t size) {
  return {reinterpret_cast<const char*>(data), size};
}

}  // namespace norvane::fuzz
