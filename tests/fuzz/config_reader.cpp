// The configuration readers: the first byte picks the format, the rest is the file.

#include <boost/json/object.hpp>

#include "config/config_tree.hpp"
#include "fuzz_target.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const auto& formats = norvane::options::kConfigExtensions;
  const auto format = formats[data[0] % formats.size()];
  (void)norvane::options::ParseConfigTree(norvane::fuzz::Text(data + 1, size - 1), format);
  return 0;
}
