/*
 * Renders a FloorPlanDrawing into a PNG: a Canvas holds an RGB buffer, three bytes per pixel row
 * by row, starting in paper colour. FloorPlanPng maps each room's fractions to pixels, fills
 * floor, walls and a centred name, then cuts the doors, writes the title and encodes. Text goes
 * through stb_easy_font, whose quads are filled as rectangles, and the PNG through
 * stb_image_write's callback writer into a string.
 */
#include "floor_plan_image.hpp"

#include <algorithm>
#include <array>
#include <cstdint>

#define STB_IMAGE_WRITE_IMPLEMENTATION
#define STBI_WRITE_NO_STDIO
#include <stb/stb_image_write.h>

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wunused-function"
#pragma GCC diagnostic ignored "-Wsign-compare"
#include <stb/stb_easy_font.h>
#pragma GCC diagnostic pop

namespace norvane::demo {
namespace {

using Rgb = std::array<uint8_t, 3>;

constexpr Rgb kPaper{246, 244, 238};
constexpr Rgb kFloor{236, 232, 222};
constexpr Rgb kWall{70, 74, 82};
constexpr Rgb kText{90, 96, 108};
constexpr int kWallThickness = 6;
constexpr int kDoorWidth = 46;

class Canvas {
 public:
  Canvas(int width, int height) : width_(width), height_(height), pixels_(width * height * 3) {
    Fill(0, 0, width, height, kPaper);
  }

  // Fills the half-open rectangle [x0, x1) × [y0, y1) after clamping to the canvas, so walls
  // reaching past the edge by half their thickness are cut instead of written out of bounds; an
  // empty or inverted rectangle draws nothing.
  void Fill(int x0, int y0, int x1, int y1, Rgb colour) {
    x0 = std::clamp(x0, 0, width_);
    x1 = std::clamp(x1, 0, width_);
    y0 = std::clamp(y0, 0, height_);
    y1 = std::clamp(y1, 0, height_);
    for (int y = y0; y < y1; ++y) {
      for (int x = x0; x < x1; ++x) {
        std::copy(colour.begin(), colour.end(), pixels_.begin() + (y * width_ + x) * 3);
      }
    }
  }

  /// Text at (x, y), each font pixel drawn as a square of `scale` pixels.
  void Write(int x, int y, std::string_view text, int scale) {
    std::string line(text);
    // About 270 bytes of quads per character, by the font's own estimate.
    std::vector<char> quads(line.size() * 300 + 64);
    const int count = stb_easy_font_print(0, 0, line.data(), nullptr, quads.data(),
                                          static_cast<int>(quads.size()));
    struct Vertex {
      float x, y, z;
      uint8_t colour[4];
    };
    // Each output vertex is three floats and four colour bytes, four vertices per quad; the first
    // and third are taken as opposite corners of an axis-aligned rectangle, then scaled and offset
    // by (x, y).
    const auto* vertices = reinterpret_cast<const Vertex*>(quads.data());
    for (int q = 0; q < count; ++q) {
      const Vertex& a = vertices[q * 4];
      const Vertex& c = vertices[q * 4 + 2];
      Fill(x + static_cast<int>(a.x * scale), y + static_cast<int>(a.y * scale),
           x + static_cast<int>(c.x * scale), y + static_cast<int>(c.y * scale), kText);
    }
  }

  static int TextWidth(std::string_view text, int scale) {
    std::string line(text);
    return stb_easy_font_width(line.data()) * scale;
  }

  std::string Png() const {
    std::string out;
    // Each chunk the encoder produces is appended to out through the context pointer; rows are
    // width * 3 bytes apart.
    stbi_write_png_to_func(
        [](void* context, void* data, int size) {
          static_cast<std::string*>(context)->append(static_cast<const char*>(data), size);
        },
        &out, width_, height_, 3, pixels_.data(), width_ * 3);
    return out;
  }

 private:
  int width_, height_;
  std::vector<uint8_t> pixels_;
};

}  // namespace

std::string FloorPlanPng(const FloorPlanDrawing& drawing) {
  Canvas canvas(drawing.Width, drawing.Height);
  const auto px = [&](double f) { return static_cast<int>(f * drawing.Width); };
  const auto py = [&](double f) { return static_cast<int>(f * drawing.Height); };
  const int half = kWallThickness / 2;
  for (const Room& room : drawing.Rooms) {
    const int x0 = px(room.X), y0 = py(room.Y);
    // Example: X 0.1 and Width 0.3 on a 1200-pixel drawing give x0 120 and x1 480; each wall is
    // centred on its edge, the left one spanning 117 to 123.
    const int x1 = px(room.X + room.Width), y1 = py(room.Y + room.Height);
    canvas.Fill(x0, y0, x1, y1, kFloor);
    canvas.Fill(x0 - half, y0 - half, x1 + half, y0 + half, kWall);
    canvas.Fill(x0 - half, y1 - half, x1 + half, y1 + half, kWall);
    canvas.Fill(x0 - half, y0 - half, x0 + half, y1 + half, kWall);
    canvas.Fill(x1 - half, y0 - half, x1 + half, y1 + half, kWall);
    const int scale = 3;
    const int width = Canvas::TextWidth(room.Name, scale);
    canvas.Write((x0 + x1 - width) / 2, y0 + 18, room.Name, scale);
  }
  // Doors go in once every wall stands: one in the middle of each room's lower wall.
  for (const Room& room : drawing.Rooms) {
    // A room drawn later would paint its wall over an earlier room's gap on a shared edge, which
    // is why doors come in a second pass; for the example room the gap runs from 277 to 323 around
    // 300.
    const int door = px(room.X + room.Width / 2);
    const int y1 = py(room.Y + room.Height);
    canvas.Fill(door - kDoorWidth / 2, y1 - half, door + kDoorWidth / 2, y1 + half, kFloor);
  }
  canvas.Write(24, drawing.Height - 40, drawing.Title, 2);
  return canvas.Png();
}

}  // namespace norvane::demo
