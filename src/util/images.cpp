#include "util/images.hpp"

#include <cstdint>

// Only the header is read, by hand: the size sits at fixed places in PNG and GIF and in the
// frame marker of JPEG. A general decoder was used here before and corrupted its own memory on
// a crafted JPEG table that comes before the frame marker; nothing but the size is needed.

namespace norvane {
namespace {

uint8_t Byte(std::string_view d, size_t at) {
  return static_cast<uint8_t>(d[at]);
}
uint32_t Big16(std::string_view d, size_t at) {
  return (Byte(d, at) << 8) | Byte(d, at + 1);
}
uint32_t Big32(std::string_view d, size_t at) {
  return (Big16(d, at) << 16) | Big16(d, at + 2);
}
uint32_t Little16(std::string_view d, size_t at) {
  return Byte(d, at) | (Byte(d, at + 1) << 8);
}

constexpr std::string_view kPng("\x89PNG\r\n\x1a\n", 8);

Result<ImageHeader> Sized(std::string format, uint32_t width, uint32_t height) {
  // Sizes are kept as int; a header claiming more is not an image anyone can show.
  if (width == 0 || height == 0 || width > INT32_MAX || height > INT32_MAX) {
    return Fail("malformed " + format + " header");
  }
  return ImageHeader{std::move(format), static_cast<int>(width), static_cast<int>(height)};
}

// The first chunk must be IHDR: width and height, 4 bytes each, big-endian.
Result<ImageHeader> Png(std::string_view d) {
  if (d.size() < 24 || Big32(d, 8) != 13 || d.substr(12, 4) != "IHDR") {
    return Fail("malformed png header");
  }
  return Sized("png", Big32(d, 16), Big32(d, 20));
}

// The logical screen: width and height, 2 bytes each, little-endian.
Result<ImageHeader> Gif(std::string_view d) {
  if (d.size() < 10) return Fail("malformed gif header");
  return Sized("gif", Little16(d, 6), Little16(d, 8));
}

// Walks the marker segments after the start of image up to the first frame header (SOF0 to
// SOF15, except DHT C4, JPG C8 and DAC CC): precision, height, width.
Result<ImageHeader> Jpeg(std::string_view d) {
  size_t at = 2;
  while (at + 1 < d.size()) {
    if (Byte(d, at) != 0xff) break;
    const uint8_t marker = Byte(d, at + 1);
    if (marker == 0xff) {  // fill byte before a marker
      ++at;
      continue;
    }
    at += 2;
    // Markers without a segment: TEM and the restart markers.
    if (marker == 0x01 || (marker >= 0xd0 && marker <= 0xd7)) continue;
    // The image data or its end came before any frame header.
    if (marker == 0xda || marker == 0xd9 || marker == 0xd8) break;
    if (at + 2 > d.size()) break;
    const uint32_t length = Big16(d, at);
    if (length < 2) break;
    const bool frame =
        marker >= 0xc0 && marker <= 0xcf && marker != 0xc4 && marker != 0xc8 && marker != 0xcc;
    if (frame) {
      if (length < 8 || at + 7 > d.size()) break;
      return Sized("jpeg", Big16(d, at + 5), Big16(d, at + 3));
    }
    at += length;
  }
  return Fail("malformed jpeg header");
}

}  // namespace

Result<ImageHeader> RecognizeImage(std::string_view data) {
  if (data.starts_with(kPng)) return Png(data);
  if (data.starts_with("\xff\xd8\xff")) return Jpeg(data);
  if (data.starts_with("GIF87a") || data.starts_with("GIF89a")) return Gif(data);
  return Fail("unknown format");
}

}  // namespace norvane
