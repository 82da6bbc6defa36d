/*
 * Creates the sample site on the server in dependency order and records the ids it hands back in
 * one BuiltSite. Controllers go first, because the answer to adding one carries the discovered
 * tree from which port ids are read. Segments and rules need those port ids, rules also need
 * segment ids, and plan objects need all of them plus the ids of other plans. Each step reads and
 * fills the same BuiltSite, and the first failing call ends the build with an error naming the
 * part.
 */
#include "site_builder.hpp"

#include <boost/json/object.hpp>

namespace norvane::demo {
namespace {

namespace json = boost::json;

// The stored timeout holds at most about 2.1 s.
constexpr int64_t kControllerTimeoutNs = 2'000'000'000;
// One second in nanoseconds, the connection timeout given to the ICMP host.
constexpr int64_t kHostTimeoutNs = 1'000'000'000;

// Controller, host, segment and plan ids come back as JSON integers; rule ids are read separately,
// as strings.
Result<int64_t> IdOf(const json::value& answer, std::string_view what) {
  const auto* id = answer.is_object() ? answer.as_object().if_contains("id") : nullptr;
  if (!id || !id->is_int64()) return Fail(std::string(what) + ": the answer carries no id");
  return id->as_int64();
}

std::string Text(const json::object& o, std::string_view key) {
  const auto* v = o.if_contains(key);
  return v && v->is_string() ? std::string(v->as_string()) : std::string();
}

// Returns -1 for a missing or non-integer field, a value that matches no device number or port id
// in the sample site.
int64_t Number(const json::object& o, std::string_view key) {
  const auto* v = o.if_contains(key);
  return v && v->is_int64() ? v->as_int64() : -1;
}

// Notes the id of every port of `controller` found in a discovered tree.
void CollectPorts(const json::value& node, const SampleController& controller, BuiltSite& built) {
  // A node carrying "port_id" is matched by circle id, device number and port id together, so the
  // same port id on another device is never confused with it. A match stores the node's own "id"
  // under the port's name.
  if (!node.is_object()) return;
  const auto& o = node.as_object();
  if (o.contains("port_id")) {
    for (const auto& circle : controller.Circles) {
      if (Text(o, "q5_circle_id") != circle.Id) continue;
      for (const auto& device : circle.Devices) {
        if (Number(o, "q5_device_id") != device.Number) continue;
        for (const auto& port : device.Ports) {
          if (Number(o, "port_id") == port.Id)
            built.Ports[std::string(port.Name)] = Number(o, "id");
        }
      }
    }
  }
  // Recursion follows "subdevices" arrays to any depth, and other shapes are ignored.
  if (const auto* sub = o.if_contains("subdevices"); sub && sub->is_array()) {
    for (const auto& child : sub->as_array()) CollectPorts(child, controller, built);
  }
}

Status AddControllers(const SampleSite& site, const ServerClient& client,
                      const std::string& simulator, BuiltSite& built) {
  for (const auto& controller : site.Controllers) {
    const std::string sim = simulator + "/_sim/" + std::string(controller.SimulatorName);
    // The scheme is set at the simulator before the server learns of the controller, so the tree
    // the server discovers is the one SchemeOf rendered.
    if (auto set = JsonCall("PUT", sim + "/scheme", SchemeOf(controller)); !set) {
      return Wrap("simulator", set.error());
    }
    const std::string addr = simulator + "/c/" + std::string(controller.SimulatorName);
    // The address points the server at the simulator's endpoint for this controller under /c/.
    auto added =
        client.Post("/v1/devices/q5", json::object{{"description", controller.Name},
                                                   {"addr", addr},
                                                   {"username", "admin"},
                                                   {"password", "admin"},
                                                   {"connection_timeout", kControllerTimeoutNs}});
    if (!added) return Wrap("controller " + std::string(controller.Name), added.error());
    auto id = IdOf(*added, controller.Name);
    if (!id) return Fail(id.error());
    built.Controllers[std::string(controller.Name)] = *id;
    CollectPorts(*added, controller, built);
    // Checks that discovery found each declared port of this controller, so a missing port fails
    // here rather than later when a segment needs its id.
    for (const auto& circle : controller.Circles) {
      for (const auto& device : circle.Devices) {
        for (const auto& port : device.Ports) {
          if (!built.Ports.contains(port.Name)) {
            return Fail("controller " + std::string(controller.Name) + ": port " +
                        std::string(port.Name) + " was not discovered");
          }
        }
      }
    }
  }
  // The host is added once, after all controllers.
  auto host = client.Post("/v1/devices/icmp", json::object{{"description", site.Host.Name},
                                                           {"addr", site.Host.Addr},
                                                           {"connection_timeout", kHostTimeoutNs}});
  if (!host) return Wrap("ICMP host", host.error());
  auto id = IdOf(*host, site.Host.Name);
  if (!id) return Fail(id.error());
  built.Host = *id;
  return Ok();
}

Result<int64_t> PortId(const BuiltSite& built, std::string_view name) {
  auto found = built.Ports.find(name);
  if (found == built.Ports.end()) return Fail("the site has no port " + std::string(name));
  return found->second;
}

// Must run after AddControllers, because segment members are port ids taken from built.Ports. For
// example, the Server room segment sends the ids found for "Server room door" and "Server room
// smoke".
Status AddSegmentsAndRules(const SampleSite& site, const ServerClient& client, BuiltSite& built) {
  for (const auto& segment : site.Segments) {
    json::array members;
    for (auto name : segment.Ports) {
      auto id = PortId(built, name);
      if (!id) return Wrap("segment " + std::string(segment.Name), id.error());
      members.emplace_back(*id);
    }
    auto added = client.Post("/v1/segments/add", json::object{{"name", segment.Name},
                                                              {"description", segment.Description},
                                                              {"devices_ids", std::move(members)}});
    if (!added) return Wrap("segment " + std::string(segment.Name), added.error());
    auto id = IdOf(*added, segment.Name);
    if (!id) return Fail(id.error());
    built.Segments[std::string(segment.Name)] = *id;
  }
  for (const auto& rule : site.Rules) {
    auto segment = built.Segments.find(rule.Segment);
    auto relay = PortId(built, rule.Relay);
    // A rule needs both its segment, added in the loop above, and its relay's port id; missing
    // either gives the same error.
    if (segment == built.Segments.end() || !relay) {
      return Fail("rule " + std::string(rule.Name) + " names a part the site lacks");
    }
    // The only condition is the segment being in alarm, nested inside three arrays. The one action
    // runs rule.Action, such as "channel_turn_on", on the relay port.
    json::object condition{
        {"object_type", "segment"}, {"object_id", segment->second}, {"condition_state", "alarm"}};
    auto added = client.Post(
        "/v1/commands",
        json::object{{"name", rule.Name},
                     {"description", rule.Description},
                     {"enabled", true},
                     {"expressions", json::array{json::array{json::array{condition}}}},
                     {"actions",
                      json::array{json::object{{"device_id", *relay}, {"action", rule.Action}}}}});
    if (!added) return Wrap("rule " + std::string(rule.Name), added.error());
    const auto* id = added->is_object() ? added->as_object().if_contains("id") : nullptr;
    if (!id || !id->is_string()) return Fail("rule " + std::string(rule.Name) + ": no id");
    built.Rules[std::string(rule.Name)] = std::string(id->as_string());
  }
  return Ok();
}

// The objects of `plan` as the server takes them: the teleports only, or everything else
// (a teleport needs its target plan to exist first).
Result<json::array> PlanObjects(const SamplePlan& plan, const BuiltSite& built, bool teleports) {
  json::array objects;
  for (const auto& object : plan.Objects) {
    // Keeps only teleports when `teleports` is true, and every other kind when it is false.
    if ((object.Kind == ObjectKind::kTeleport) != teleports) continue;
    std::string_view type = "device";
    const std::map<std::string, int64_t, std::less<>>* names = &built.Ports;
    std::string name(object.Target);
    switch (object.Kind) {
      case ObjectKind::kPort:
        break;
      case ObjectKind::kHost:
        names = nullptr;
        break;
      case ObjectKind::kSegment:
        type = "segment";
        names = &built.Segments;
        break;
      case ObjectKind::kTeleport:
        type = "teleport";
        names = &built.Plans;
        name = "To " + name;
        break;
    }
    // Host objects skip the lookup and point at the one host id; ports, segments and plans are
    // looked up by Target in their map. A Warehouse teleport targeting "Ground floor" becomes type
    // "teleport" with the Ground floor plan's id and the name "To Ground floor".
    int64_t target = built.Host;
    if (names) {
      auto found = names->find(object.Target);
      if (found == names->end()) return Fail("the site has no " + std::string(object.Target));
      target = found->second;
    }
    objects.emplace_back(json::object{{"type", type},
                                      {"obj_id", target},
                                      {"name", std::move(name)},
                                      {"visual_type", "marker"},
                                      {"params", {{"x", object.X}, {"y", object.Y}}}});
  }
  return objects;
}

// The first pass stores each plan without its teleports and records its id. The second pass, once
// both plan ids exist, adds the teleports and uploads each plan's PNG background.
Status AddPlans(const SampleSite& site, const ServerClient& client, BuiltSite& built) {
  for (const auto& plan : site.Plans) {
    auto objects = PlanObjects(plan, built, false);
    if (!objects) return Wrap("plan " + std::string(plan.Name), objects.error());
    auto saved = client.Post("/v1/plans/add", json::object{{"name", plan.Name},
                                                           {"description", plan.Description},
                                                           {"objects", std::move(*objects)}});
    if (!saved) return Wrap("plan " + std::string(plan.Name), saved.error());
    auto id = IdOf(*saved, plan.Name);
    if (!id) return Fail(id.error());
    built.Plans[std::string(plan.Name)] = *id;
  }
  for (const auto& plan : site.Plans) {
    // The lookup finds the plan, since the first pass added every plan or the function has already
    // returned.
    const std::string id = std::to_string(built.Plans.find(plan.Name)->second);
    auto teleports = PlanObjects(plan, built, true);
    if (!teleports) return Wrap("plan " + std::string(plan.Name), teleports.error());
    if (!teleports->empty()) {
      // An update keeps only the objects it names by id, so the stored ones go back with it.
      auto stored = client.Get("/v1/plans/get/" + id);
      if (!stored || !stored->is_object())
        return Fail("plan " + std::string(plan.Name) + ": unreadable");
      // The stored plan goes back to /v1/plans/add with its own objects plus the new teleports.
      json::object body = stored->as_object();
      json::array objects;
      if (const auto* kept = body.if_contains("objects"); kept && kept->is_array()) {
        objects = kept->as_array();
      }
      for (auto& teleport : *teleports) objects.push_back(std::move(teleport));
      body["objects"] = std::move(objects);
      if (auto saved = client.Post("/v1/plans/add", body); !saved) {
        return Wrap("plan " + std::string(plan.Name), saved.error());
      }
    }
    // Each plan that gets this far gets a background upload, even one without teleports, using the
    // image FloorPlanPng renders from its drawing.
    if (auto uploaded =
            client.Upload("/v1/plans/images/upload/" + id, "background",
                          std::string(plan.Name) + ".png", "image/png", FloorPlanPng(plan.Drawing));
        !uploaded) {
      return Wrap("background of plan " + std::string(plan.Name), uploaded.error());
    }
  }
  return Ok();
}

}  // namespace

Result<BuiltSite> BuildSite(const SampleSite& site, const ServerClient& client,
                            const std::string& simulator) {
  BuiltSite built;
  if (auto done = AddControllers(site, client, simulator, built); !done) return Fail(done.error());
  if (auto done = AddSegmentsAndRules(site, client, built); !done) return Fail(done.error());
  if (auto done = AddPlans(site, client, built); !done) return Fail(done.error());
  // The first states are read at once rather than on the next cycle.
  if (auto forced = client.Post("/v1/monitoring/force", nullptr); !forced) {
    return Wrap("monitoring", forced.error());
  }
  return built;
}

}  // namespace norvane::demo
