/*
 * Describes the demonstration site as constant data and turns parts of it into the JSON the
 * simulator works with. Build fills one SampleSite, and TheSampleSite keeps it in a function-local
 * static, so the PortLocation pointers handed out by FindPort and AlarmInputs stay valid for the
 * rest of the process. Ports, segments, rules and plan objects refer to one another by port,
 * segment and plan name, and the site builder resolves those names to server ids. SchemeOf renders
 * one controller's whole tree at rest. FlagPatch renders a minimal nested patch that reaches a
 * single port or device along circle and device keys.
 */
#include "sample_site.hpp"

#include <boost/json/object.hpp>
#include <string>

namespace norvane::demo {
namespace {

using enum Channel;
using enum ObjectKind;

// Each controller holds circles keyed by string id, each circle holds devices by number, and each
// device lists its ports. A port written without a third field is an input, since SamplePort's Use
// defaults to kInput.
SampleSite Build() {
  SampleSite site;
  site.Controllers = {
      {"north",
       "Main building",
       {{"1",
         "Ground floor",
         {{3,
           "Velmar-GX",
           "Entrance panel",
           {{0, "Front door"},
            {1, "Lobby motion"},
            {2, "Glass break"},
            {3, "Siren", kRelay},
            {4, "Strobe light", kRelay}}},
          {4, "Velmar-P15", "Reception keypad", {}},
          {5,
           "Velmar-T12",
           "Loading bay unit",
           {{0, "Bay door"}, {1, "Bay motion"}, {2, "Bay shutter", kRelay}}}}},
        {"2",
         "First floor",
         {{7,
           "Velmar-GX",
           "Office panel",
           {{0, "Office 101 door"},
            {1, "Office 102 door"},
            {2, "Corridor motion"},
            {3, "Server room door"},
            {4, "Server room smoke"},
            {5, "Meeting room motion"},
            {6, "Corridor sounder", kRelay}}},
          {8,
           "Velmar-N24",
           "Fire zone unit",
           {{0, "Stairwell smoke"}, {1, "Kitchen heat"}, {2, "Sprinkler flow", kOther}}}}}}},
      {"south",
       "Warehouse",
       {{"1",
         "Warehouse hall",
         {{2,
           "Velmar-GX",
           "Dock panel",
           {{0, "Dock door 1"},
            {1, "Dock door 2"},
            {2, "Aisle motion A"},
            {3, "Aisle motion B"},
            {4, "Yard siren", kRelay}}},
          // The controller reports only the first port of this model to the server.
          {6, "Velmar-T11", "Gate unit", {{0, "Main gate"}}}}},
        {"2",
         "Perimeter",
         {{9,
           "Velmar-GX",
           "Fence panel",
           {{0, "Fence north"},
            {1, "Fence east"},
            {2, "Fence south"},
            {3, "Fence west"},
            {4, "Camera mast"},
            {5, "Yard floodlight", kRelay}}}}}}},
  };
  // On the ground floor plan the host appears as a kHost object; the plan builder points host
  // objects at the single host id, so this Name serves only as a label there.
  site.Host = {"Network gateway", "127.0.0.1"};
  // Segment members are port names that must match a port declared above, or the builder fails on
  // them. Only inputs are listed here: no relay and not "Sprinkler flow", which is kOther.
  site.Segments = {
      {"Ground floor",
       "Entrance, lobby and loading bay",
       {"Front door", "Lobby motion", "Glass break", "Bay door", "Bay motion"}},
      {"First floor",
       "Offices and corridor",
       {"Office 101 door", "Office 102 door", "Corridor motion", "Meeting room motion"}},
      {"Server room", "Door and smoke detector", {"Server room door", "Server room smoke"}},
      {"Fire zones", "Smoke and heat detectors", {"Stairwell smoke", "Kitchen heat"}},
      {"Warehouse",
       "Docks, aisles and the gate",
       {"Dock door 1", "Dock door 2", "Aisle motion A", "Aisle motion B", "Main gate"}},
      {"Perimeter",
       "Fence sections and the camera mast",
       {"Fence north", "Fence east", "Fence south", "Fence west", "Camera mast"}},
  };
  // Each rule joins a segment name to a relay port name. The first one ties the Ground floor
  // segment, which holds Front door, to the Siren relay on the entrance panel.
  site.Rules = {
      {"Siren on ground floor alarm",
       "Switches the entrance siren on while the ground floor is in alarm", "Ground floor", "Siren",
       "channel_turn_on"},
      {"Yard siren on perimeter alarm", "Switches the yard siren on when the fence is breached",
       "Perimeter", "Yard siren", "channel_turn_on"},
  };
  // Each of the two plans carries a teleport to the other, so neither can be stored complete
  // before the other exists; the builder adds teleports in a second pass. Object X and Y are
  // fractions of the plan's size, so Main gate at 0.20, 0.80 sits left and low on the warehouse
  // plan.
  site.Plans = {
      {"Warehouse",
       "Warehouse hall, gate and yard",
       {.Title = "WAREHOUSE",
        .Rooms = {{0.05, 0.06, 0.55, 0.50, "DOCKS"},
                  {0.60, 0.06, 0.35, 0.50, "AISLES"},
                  {0.05, 0.62, 0.30, 0.30, "GATE"},
                  {0.35, 0.62, 0.60, 0.30, "YARD"}}},
       {{kPort, "Dock door 1", 0.18, 0.30},
        {kPort, "Dock door 2", 0.42, 0.30},
        {kPort, "Aisle motion A", 0.70, 0.28},
        {kPort, "Aisle motion B", 0.85, 0.40},
        {kPort, "Main gate", 0.20, 0.80},
        {kPort, "Yard siren", 0.55, 0.75},
        {kPort, "Fence north", 0.65, 0.70},
        {kPort, "Fence east", 0.90, 0.78},
        {kSegment, "Warehouse", 0.32, 0.45},
        {kTeleport, "Ground floor", 0.12, 0.14}}},
      {"Ground floor",
       "Main building, ground floor",
       {.Title = "MAIN BUILDING - GROUND FLOOR",
        .Rooms = {{0.05, 0.06, 0.40, 0.45, "LOBBY"},
                  {0.45, 0.06, 0.25, 0.45, "RECEPTION"},
                  {0.70, 0.06, 0.25, 0.45, "PLANT ROOM"},
                  {0.05, 0.51, 0.60, 0.40, "LOADING BAY"},
                  {0.65, 0.51, 0.30, 0.40, "CORRIDOR"}}},
       {{kPort, "Front door", 0.25, 0.40},
        {kPort, "Lobby motion", 0.15, 0.22},
        {kPort, "Glass break", 0.36, 0.22},
        {kPort, "Siren", 0.55, 0.25},
        {kPort, "Strobe light", 0.62, 0.40},
        {kHost, "Network gateway", 0.82, 0.30},
        {kPort, "Bay door", 0.20, 0.75},
        {kPort, "Bay motion", 0.45, 0.70},
        {kPort, "Bay shutter", 0.35, 0.84},
        {kSegment, "Ground floor", 0.80, 0.72},
        {kTeleport, "Warehouse", 0.55, 0.84}}},
  };
  return site;
}

// A port at rest: not in alarm and enabled, with its id and its name as description.
boost::json::object PortRecord(const SamplePort& port) {
  return {{"id", port.Id}, {"description", port.Name}, {"alarm", false}, {"enabled", true}};
}

}  // namespace

// The static is initialised on the first call only, and C++ makes that initialisation thread-safe;
// later calls return the same object.
const SampleSite& TheSampleSite() {
  static const SampleSite site = Build();
  return site;
}

// Linear search in site order, where the first port whose name matches wins. The returned pointers
// point into this site's vectors, so they are valid only while the site lives and those vectors
// are not resized.
std::optional<PortLocation> SampleSite::FindPort(std::string_view name) const {
  for (const auto& controller : Controllers) {
    for (const auto& circle : controller.Circles) {
      for (const auto& device : circle.Devices) {
        for (const auto& port : device.Ports) {
          if (port.Name == name) return PortLocation{&controller, &circle, &device, &port};
        }
      }
    }
  }
  return std::nullopt;
}

// Keeps ports whose Use is kInput and skips relays and kOther. In the sample site the first entry
// is Front door: north controller, circle "1", device 3, port 0.
std::vector<PortLocation> SampleSite::AlarmInputs() const {
  std::vector<PortLocation> inputs;
  for (const auto& controller : Controllers) {
    for (const auto& circle : controller.Circles) {
      for (const auto& device : circle.Devices) {
        for (const auto& port : device.Ports) {
          if (port.Use == Channel::kInput) inputs.push_back({&controller, &circle, &device, &port});
        }
      }
    }
  }
  return inputs;
}

// Builds circles, then devices, then ports as JSON objects keyed by string ids. Each device also
// carries an options array in which a port's position equals its id.
boost::json::value SchemeOf(const SampleController& controller) {
  boost::json::object circles;
  for (const auto& circle : controller.Circles) {
    boost::json::object devices;
    for (const auto& device : circle.Devices) {
      boost::json::object ports;
      boost::json::array options;
      for (const auto& port : device.Ports) {
        // Port keys are decimal strings of the port id, so port 3 of the entrance panel is stored
        // under "3".
        ports[std::to_string(port.Id)] = PortRecord(port);
        // The options list is indexed by port id.
        while (options.size() <= static_cast<size_t>(port.Id)) options.emplace_back(nullptr);
        // The null padding makes options[port.Id] exist before the assignment, so ports 0 and 2
        // alone would yield [{...}, null, {...}]. The channel goes out as the enum's number, so
        // kRelay is sent as 2.
        options[port.Id] = {{"channel_configuration", static_cast<int>(port.Use)}};
      }
      // A device with no ports, such as the reception keypad, still appears, with an empty "ports"
      // object and an empty options "ports" array.
      devices[std::to_string(device.Number)] = {{"type", device.Model},
                                                {"description", device.Name},
                                                {"enabled", true},
                                                {"ports", std::move(ports)},
                                                {"options", {{"ports", std::move(options)}}}};
    }
    // Circle ids are already strings and are used as keys directly, whereas device numbers and
    // port ids are converted.
    circles[circle.Id] = {{"id", circle.Id},
                          {"description", circle.Name},
                          {"enabled", true},
                          {"devices", std::move(devices)}};
  }
  return {{"circles", std::move(circles)}};
}

// The patch names only the circle, the device and, unless on_device, the port; the URL it is sent
// to decides which controller it reaches. Setting alarm on Front door gives
// {"circles":{"1":{"devices":{"3":{"ports":{"0":{"alarm":true}}}}}}}, while on_device with
// block_opening ends in {"3":{"block_opening":true}} instead.
boost::json::value FlagPatch(const PortLocation& where, std::string_view flag, bool value,
                             bool on_device) {
  boost::json::object device;
  if (on_device) {
    device[flag] = value;
  } else {
    device["ports"] = {{std::to_string(where.Port->Id), {{flag, value}}}};
  }
  return {{"circles",
           {{where.Circle->Id,
             {{"devices", {{std::to_string(where.Device->Number), std::move(device)}}}}}}}};
}

}  // namespace norvane::demo
