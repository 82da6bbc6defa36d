#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace norvane::demo {

/// A room of a drawing, in fractions of the drawing's size (0..1), with its name written in it.
struct Room {
  double X = 0, Y = 0, Width = 0, Height = 0;
  std::string_view Name;
};

struct FloorPlanDrawing {
  int Width = 1200;
  int Height = 800;
  std::string_view Title;
  std::vector<Room> Rooms;
};

/// The drawing as a PNG file: outer and inner walls, door gaps, room names and the title.
std::string FloorPlanPng(const FloorPlanDrawing& drawing);

}  // namespace norvane::demo
