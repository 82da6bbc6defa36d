// The recogniser of uploaded background images.

#include "fuzz_target.hpp"
#include "util/images.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  (void)norvane::RecognizeImage(norvane::fuzz::Text(data, size));
  return 0;
}
