// The log-in token parser, under the secret the corpus tokens were signed with.

#include "types/sessions/token.hpp"
#include "fuzz_target.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  (void)norvane::types::ParseTokenFromJwt(norvane::fuzz::Text(data, size), "fuzz-secret");
  return 0;
}
