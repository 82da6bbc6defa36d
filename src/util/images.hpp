#pragma once

#include <string>
#include <string_view>

#include "util/error.hpp"

namespace norvane {

/// What the header of an image file tells: its format name and its pixel size.
struct ImageHeader {
  /// "png", "jpeg" or "gif".
  std::string Format;
  int Width = 0;
  int Height = 0;
};

/// Reads the format and size from the header alone (the pixels are not decoded). Only PNG, JPEG
/// and GIF are recognised; anything else, or a header that does not parse, is an error.
Result<ImageHeader> RecognizeImage(std::string_view data);

}  // namespace norvane
