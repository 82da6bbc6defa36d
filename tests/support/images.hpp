#pragma once

#include <string>

namespace norvane::testing {

/// Small but complete image files of the given pixel size, made for the test.
std::string PngImage(int width, int height);
std::string JpegImage(int width, int height);
std::string GifImage(int width, int height);
/// A format the server does not take.
std::string BmpImage(int width, int height);

}  // namespace norvane::testing
