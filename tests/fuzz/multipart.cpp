// The multipart form reader: the first line is the Content-Type, the rest the body.

#include "api/http/multipart.hpp"
#include "fuzz_target.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace norvane;
  const std::string_view input = fuzz::Text(data, size);
  const auto newline = input.find('\n');
  if (newline == std::string_view::npos) return 0;
  auto form = api::http::MultipartForm::Parse(input.substr(0, newline), input.substr(newline + 1));
  if (form) (void)form->File("background");
  return 0;
}
