#include "util/images.hpp"

#include <array>
#include <climits>

// The decoder is compiled here, private to this file, for the three formats the server takes;
// no other format can be mistaken for one of them.
#define STB_IMAGE_STATIC
#define STB_IMAGE_IMPLEMENTATION
#define STBI_ONLY_PNG
#define STBI_ONLY_JPEG
#define STBI_ONLY_GIF
#define STBI_NO_STDIO
#define STBI_NO_LINEAR
#define STBI_NO_HDR
#include <stb/stb_image.h>

namespace norvane {
namespace {

struct Signature {
  std::string_view format;
  std::string_view magic;
};

// The format is told by its signature; stb only says whether the header parses and its size.
constexpr std::array<Signature, 4> kSignatures{{
    {"png", std::string_view("\x89PNG\r\n\x1a\n", 8)},
    {"jpeg", std::string_view("\xff\xd8\xff", 3)},
    {"gif", "GIF87a"},
    {"gif", "GIF89a"},
}};

}  // namespace

Result<ImageHeader> RecognizeImage(std::string_view data) {
  std::string_view format;
  for (const auto& signature : kSignatures) {
    if (data.starts_with(signature.magic)) {
      format = signature.format;
      break;
    }
  }
  if (format.empty()) return Fail("unknown format");

  // The header lies at the start; a longer buffer than stb can count is cut, not refused.
  const int length = data.size() > INT_MAX ? INT_MAX : static_cast<int>(data.size());
  int width = 0, height = 0, components = 0;
  if (stbi_info_from_memory(reinterpret_cast<const stbi_uc*>(data.data()), length, &width, &height,
                            &components) == 0 ||
      width <= 0 || height <= 0) {
    return Fail("malformed " + std::string(format) + " header");
  }
  return ImageHeader{std::string(format), width, height};
}

}  // namespace norvane
