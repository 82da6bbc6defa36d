// Image recognition from the header: the three accepted formats with their sizes, and what
// must not pass for one of them.

#include "util/images.hpp"

#include <gtest/gtest.h>

#include "support/images.hpp"

namespace norvane {
namespace {

struct Case {
  std::string_view name;
  std::string data;
  std::string format;  // empty: refused
  int width = 0;
  int height = 0;
};

class RecognizeImageTest : public ::testing::TestWithParam<Case> {};

TEST_P(RecognizeImageTest, TellsFormatAndSizeOrRefuses) {
  const auto& c = GetParam();
  auto header = RecognizeImage(c.data);
  if (c.format.empty()) {
    EXPECT_FALSE(header.has_value()) << header->Format;
    return;
  }
  ASSERT_TRUE(header.has_value()) << header.error().Message();
  EXPECT_EQ(header->Format, c.format);
  EXPECT_EQ(header->Width, c.width);
  EXPECT_EQ(header->Height, c.height);
}

INSTANTIATE_TEST_SUITE_P(
    Headers, RecognizeImageTest,
    ::testing::Values(Case{"png", testing::PngImage(3, 2), "png", 3, 2},
                      Case{"jpeg", testing::JpegImage(17, 9), "jpeg", 17, 9},
                      Case{"gif", testing::GifImage(640, 480), "gif", 640, 480},
                      // Only the header is read: the pixels after it may be cut off.
                      Case{"png_header_only", testing::PngImage(300, 200).substr(0, 33), "png", 300,
                           200},
                      Case{"bmp", testing::BmpImage(2, 2)},
                      Case{"text", "just some text, not an image"}, Case{"empty", ""},
                      Case{"png_signature_alone", testing::PngImage(3, 2).substr(0, 8)},
                      Case{"gif_zero_size", testing::GifImage(0, 0)},
                      // Segments before the frame header are stepped over by their lengths.
                      Case{"jpeg_frame_after_table",
                           std::string("\xff\xd8\xff\xc4\x00\x04\xff\xff"
                                       "\xff\xc2\x00\x0b\x08\x00\x09\x00\x11\x01\x01\x11\x00",
                                       21),
                           "jpeg", 17, 9},
                      // A Huffman table with more codes than symbols, and no frame header.
                      Case{"jpeg_hostile_table",
                           std::string("\xff\xd8\xff\xc4\x7f\x01\x00\x00\x00\x00\x00\x00\x00"
                                       "\x7f\x7f\x7f\x7f\x7f\xff\xd8\xff\xc4\x7f\x7f",
                                       24)},
                      Case{"jpeg_cut_in_frame_header",
                           [] {
                             auto jpeg = testing::JpegImage(17, 9);
                             return jpeg.substr(0, jpeg.find("\xff\xc0") + 6);
                           }()},
                      Case{"jpeg_segment_past_end", std::string("\xff\xd8\xff\xe0\xff\xf0\x00", 7)},
                      Case{"png_without_ihdr_first",
                           [] {
                             auto png = testing::PngImage(3, 2);
                             return png.replace(12, 4, "IDAT");
                           }()}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace norvane
