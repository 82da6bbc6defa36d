#pragma once

#include <boost/json/fwd.hpp>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "log/logger.hpp"
#include "types/devices/device.hpp"
#include "types/segments/segment.hpp"
#include "util/error.hpp"
#include "util/time.hpp"

namespace norvane::types {

using PlanObjectType = std::string;
namespace plan_object_types {
inline constexpr std::string_view kDevice = "device";
inline constexpr std::string_view kSegment = "segment";
inline constexpr std::string_view kTeleport = "teleport";
}  // namespace plan_object_types

/// The background image of a plan.
struct Background {
  /// The stored file's name: random characters and the format's extension.
  std::string Filename;
  /// The name the client uploaded.
  std::string OriginalFilename;
  int Width = 0;
  int Height = 0;
  TimePoint AddedAt{};

  /// "filename", "added_at".
  log::Fields LogFields() const;
  friend bool operator==(const Background&, const Background&) = default;
};

/// What a plan object points to, filled on reading: the device tree, the segment, or nothing
/// (a teleport, or not filled).
using PlanObjectTarget = std::variant<std::monostate, DevicePtr, Segment>;

struct PlanObject {
  /// 0 for an object not yet stored.
  int64_t ID = 0;
  std::string Name;
  PlanObjectType Type;
  /// The device, segment or target plan.
  int64_t ObjectID = 0;
  PlanObjectTarget Object;
  /// Stored and returned unchanged.
  std::string VisualType;
  /// A free JSON object kept for the front end; null when absent.
  std::shared_ptr<const boost::json::object> Params;
  TimePoint Created{};
  TimePoint Updated{};

  /// "id", "type", "name", "object_id".
  log::Fields LogFields() const;
};

struct Plan {
  int64_t ID = 0;
  std::string Name;
  std::string Description;
  /// Null in JSON when absent.
  std::optional<types::Background> Background;
  std::vector<PlanObject> PlanObjects;
  TimePoint CreatedAt{};
  TimePoint UpdatedAt{};

  /// "filename" and "added_at" with a background, then "id", "name", "objects" (the count).
  log::Fields LogFields() const;
};

boost::json::object ToJson(const Background& background);
Status FromJson(const boost::json::value& value, Background& out);
boost::json::object ToJson(const PlanObject& object);
/// "object" is never read from JSON: it is filled from storage.
Status FromJson(const boost::json::value& value, PlanObject& out);
boost::json::object ToJson(const Plan& plan);
Status FromJson(const boost::json::value& value, Plan& out);

}  // namespace norvane::types
