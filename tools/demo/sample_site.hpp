#pragma once

#include <boost/json/value.hpp>
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "floor_plan_image.hpp"

namespace norvane::demo {

/// How a port's channel is used, as the controller's options tell it.
enum class Channel { kInput = 1, kRelay = 2, kOther = 3 };

struct SamplePort {
  int64_t Id;
  std::string_view Name;  // unique across the site: segments, rules and plans refer to it
  Channel Use = Channel::kInput;
};

struct SampleDevice {
  int64_t Number;
  std::string_view Model;
  std::string_view Name;
  std::vector<SamplePort> Ports;
};

struct SampleCircle {
  std::string_view Id;
  std::string_view Name;
  std::vector<SampleDevice> Devices;
};

struct SampleController {
  std::string_view SimulatorName;  // the controller's name at the simulator
  std::string_view Name;
  std::vector<SampleCircle> Circles;
};

struct SampleSegment {
  std::string_view Name;
  std::string_view Description;
  std::vector<std::string_view> Ports;
};

/// Switches a relay when a segment goes into alarm.
struct SampleRule {
  std::string_view Name;
  std::string_view Description;
  std::string_view Segment;
  std::string_view Relay;
  std::string_view Action;
};

enum class ObjectKind { kPort, kSegment, kHost, kTeleport };

/// Something shown on a plan at (X, Y), fractions of the plan's size; `Target` names the port,
/// segment or plan (the host has one).
struct SampleObject {
  ObjectKind Kind;
  std::string_view Target;
  double X, Y;
};

struct SamplePlan {
  std::string_view Name;
  std::string_view Description;
  FloorPlanDrawing Drawing;
  std::vector<SampleObject> Objects;
};

struct SampleHost {
  std::string_view Name;
  std::string_view Addr;
};

/// Where a port lives at the simulator.
struct PortLocation {
  const SampleController* Controller;
  const SampleCircle* Circle;
  const SampleDevice* Device;
  const SamplePort* Port;
};

/// The demonstration site: two controllers with a few dozen ports, an ICMP host, segments,
/// rules and two floor plans.
struct SampleSite {
  std::vector<SampleController> Controllers;
  SampleHost Host;
  std::vector<SampleSegment> Segments;
  std::vector<SampleRule> Rules;
  std::vector<SamplePlan> Plans;

  /// The port of that name; nullopt when the site has none.
  std::optional<PortLocation> FindPort(std::string_view name) const;
  /// Every input port that raises an alarm when it trips, in site order.
  std::vector<PortLocation> AlarmInputs() const;
};

const SampleSite& TheSampleSite();

/// The scheme the simulator plays for `controller`, every port at rest.
boost::json::value SchemeOf(const SampleController& controller);

/// The simulator patch that sets `flag` ("alarm", "block_opening", ...) of a port, or of its
/// device when `on_device` is true.
boost::json::value FlagPatch(const PortLocation& where, std::string_view flag, bool value,
                             bool on_device = false);

}  // namespace norvane::demo
