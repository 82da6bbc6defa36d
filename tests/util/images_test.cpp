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
                      Case{"gif_zero_size", testing::GifImage(0, 0)}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace norvane
