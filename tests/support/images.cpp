#include "support/images.hpp"

#include <vector>

#define STB_IMAGE_WRITE_STATIC
#define STB_IMAGE_WRITE_IMPLEMENTATION
#include <stb/stb_image_write.h>

namespace norvane::testing {
namespace {

void Append(void* context, void* data, int size) {
  static_cast<std::string*>(context)->append(static_cast<const char*>(data), size);
}

std::vector<unsigned char> Pixels(int width, int height) {
  std::vector<unsigned char> pixels(static_cast<size_t>(width) * height * 3);
  for (size_t i = 0; i < pixels.size(); ++i) pixels[i] = static_cast<unsigned char>(i * 37);
  return pixels;
}

}  // namespace

std::string PngImage(int width, int height) {
  std::string out;
  auto pixels = Pixels(width, height);
  stbi_write_png_to_func(Append, &out, width, height, 3, pixels.data(), width * 3);
  return out;
}

std::string JpegImage(int width, int height) {
  std::string out;
  auto pixels = Pixels(width, height);
  stbi_write_jpg_to_func(Append, &out, width, height, 3, pixels.data(), 90);
  return out;
}

std::string BmpImage(int width, int height) {
  std::string out;
  auto pixels = Pixels(width, height);
  stbi_write_bmp_to_func(Append, &out, width, height, 3, pixels.data());
  return out;
}

std::string GifImage(int width, int height) {
  // A one-colour GIF89a: header, logical screen with a two-entry colour table, one image
  // descriptor covering the screen, a minimal LZW stream and the trailer.
  std::string out = "GIF89a";
  auto le16 = [&](int v) {
    out.push_back(static_cast<char>(v & 0xff));
    out.push_back(static_cast<char>((v >> 8) & 0xff));
  };
  le16(width);
  le16(height);
  out += std::string("\x80\x00\x00", 3);              // global table of 2 colours
  out += std::string("\xff\xff\xff\x00\x00\x00", 6);  // white, black
  out += std::string("\x2c\x00\x00\x00\x00", 5);      // image descriptor at 0,0
  le16(width);
  le16(height);
  out += std::string("\x00\x02\x02\x44\x01\x00\x3b", 7);
  return out;
}

}  // namespace norvane::testing
