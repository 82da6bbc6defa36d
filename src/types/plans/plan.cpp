/*
 * Converts plans, their background images and their placed objects to and from JSON, and builds
 * log fields for each. Reading fills an existing value. For background, params and objects, a
 * missing member leaves the field as it was and an explicit null clears it. Nested parts are read
 * through their own FromJson, and their errors are wrapped with the outer name, so a bad
 * background reads as a plan error about the background.
 */
#include "types/plans/plan.hpp"

#include <boost/json.hpp>

#include "types/devices/device_json.hpp"
#include "util/json.hpp"

namespace norvane::types {
namespace bj = boost::json;

namespace {

// Yields the device tree for a device target, the segment for a segment target, and JSON null for
// an empty target; a device alternative holding a null pointer also gives null rather than being
// dereferenced.
bj::value TargetToJson(const PlanObjectTarget& target) {
  if (const auto* device = std::get_if<DevicePtr>(&target); device != nullptr && *device) {
    return DeviceToJson(**device);
  }
  if (const auto* segment = std::get_if<Segment>(&target)) return ToJson(*segment);
  return nullptr;
}

}  // namespace

log::Fields Background::LogFields() const {
  return {{"filename", Filename}, {"added_at", FormatRfc3339(AddedAt)}};
}

log::Fields PlanObject::LogFields() const {
  return {{"id", static_cast<long long>(ID)},
          {"type", Type},
          {"name", Name},
          {"object_id", static_cast<long long>(ObjectID)}};
}

// Starts from the background's fields so they come first in the log line; the object count is
// logged, not the objects themselves.
log::Fields Plan::LogFields() const {
  log::Fields f;
  if (Background) f = Background->LogFields();
  f.emplace_back("id", static_cast<long long>(ID));
  f.emplace_back("name", Name);
  f.emplace_back("objects", PlanObjects.size());
  return f;
}

bj::object ToJson(const Background& b) {
  bj::object o;
  o["filename"] = b.Filename;
  o["original_name"] = b.OriginalFilename;
  o["width"] = b.Width;
  o["height"] = b.Height;
  o["added_at"] = jsonio::TimeValue(b.AddedAt);
  return o;
}

Status FromJson(const bj::value& value, Background& out) {
  // A non-object input fails here, before any field of out is written.
  auto obj = jsonio::AsObject(value, "background");
  if (!obj) return Fail(obj.error());
  jsonio::MemberReader read(**obj);
  read("filename", out.Filename)("original_name", out.OriginalFilename)("width", out.Width)(
      "height", out.Height)("added_at", out.AddedAt);
  if (!read.Status()) return Wrap("background", read.Status().error());
  return Ok();
}

bj::object ToJson(const PlanObject& p) {
  bj::object o;
  o["id"] = p.ID;
  o["name"] = p.Name;
  o["type"] = p.Type;
  o["obj_id"] = p.ObjectID;
  o["object"] = TargetToJson(p.Object);
  o["visual_type"] = p.VisualType;
  o["params"] = p.Params ? bj::value(*p.Params) : bj::value(nullptr);
  o["created_at"] = jsonio::TimeValue(p.Created);
  o["updated_at"] = jsonio::TimeValue(p.Updated);
  return o;
}

Status FromJson(const bj::value& value, PlanObject& out) {
  auto obj = jsonio::AsObject(value, "plan object");
  if (!obj) return Fail(obj.error());
  jsonio::MemberReader read(**obj);
  read("id", out.ID)("name", out.Name)("type", out.Type)("obj_id", out.ObjectID)(
      "visual_type", out.VisualType)("created_at", out.Created)("updated_at", out.Updated);
  if (!read.Status()) return Wrap("plan object", read.Status().error());
  // Params is only touched when the member is present: null clears it, an object replaces it with
  // a new shared copy, and any other JSON type fails.
  if (auto it = (*obj)->find("params"); it != (*obj)->end()) {
    if (it->value().is_null()) {
      out.Params.reset();
    } else if (it->value().is_object()) {
      out.Params = std::make_shared<const bj::object>(it->value().get_object());
    } else {
      return Fail("plan object: invalid value for \"params\": expected an object");
    }
  }
  // "object" is not read: it is filled from storage.
  return Ok();
}

bj::object ToJson(const Plan& p) {
  bj::object o;
  o["id"] = p.ID;
  o["name"] = p.Name;
  o["description"] = p.Description;
  o["background"] = p.Background ? bj::value(ToJson(*p.Background)) : bj::value(nullptr);
  bj::array objects;
  objects.reserve(p.PlanObjects.size());
  // Objects are written in list order, each through its own ToJson, so each one also carries its
  // linked device or segment.
  for (const auto& object : p.PlanObjects) objects.emplace_back(ToJson(object));
  o["objects"] = std::move(objects);
  o["created_at"] = jsonio::TimeValue(p.CreatedAt);
  o["updated_at"] = jsonio::TimeValue(p.UpdatedAt);
  return o;
}

Status FromJson(const bj::value& value, Plan& out) {
  auto obj = jsonio::AsObject(value, "plan");
  if (!obj) return Fail(obj.error());
  const bj::object& o = **obj;
  jsonio::MemberReader read(o);
  read("id", out.ID)("name", out.Name)("description", out.Description)("created_at", out.CreatedAt)(
      "updated_at", out.UpdatedAt);
  if (!read.Status()) return Wrap("plan", read.Status().error());
  if (auto it = o.find("background"); it != o.end()) {
    if (it->value().is_null()) {
      out.Background.reset();
    } else {
      // Reads into a copy of the current background, or a default one, and stores it only on
      // success, so a failed read leaves out.Background unchanged.
      types::Background background = out.Background.value_or(types::Background{});
      if (auto st = FromJson(it->value(), background); !st) return Wrap("plan", st.error());
      out.Background = std::move(background);
    }
  }
  if (auto it = o.find("objects"); it != o.end()) {
    if (it->value().is_null()) {
      out.PlanObjects.clear();
    } else if (!it->value().is_array()) {
      return Fail("plan: invalid value for \"objects\": expected an array");
    } else {
      // Objects are parsed into a fresh list, each starting from a default PlanObject, and swapped
      // in only when every item parses; if the third of five items fails, out.PlanObjects keeps
      // its earlier contents.
      std::vector<PlanObject> objects;
      for (const auto& item : it->value().get_array()) {
        PlanObject object;
        if (auto st = FromJson(item, object); !st) return Wrap("plan", st.error());
        objects.push_back(std::move(object));
      }
      out.PlanObjects = std::move(objects);
    }
  }
  return Ok();
}

}  // namespace norvane::types
