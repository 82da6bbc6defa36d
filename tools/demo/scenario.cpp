/*
 * Plays a bounded or endless series of incidents against the simulator. Each step picks an input,
 * sets a flag on it through a simulator patch, holds it, then clears it and waits out the rest of
 * the interval. Set wraps FlagPatch in a POST to the controller's patch URL at the simulator.
 */
#include "scenario.hpp"

#include <algorithm>
#include <random>
#include <thread>

#include "server_client.hpp"

namespace norvane::demo {
namespace {

constexpr std::string_view kFirstIncident = "Front door";
constexpr int kHousingEvery = 5;
constexpr auto kLongestHold = std::chrono::milliseconds(5000);

Status Set(const std::string& simulator, const PortLocation& where, std::string_view flag,
           bool value, bool on_device) {
  auto patched = JsonCall(
      "POST", simulator + "/_sim/" + std::string(where.Controller->SimulatorName) + "/patch",
      FlagPatch(where, flag, value, on_device));
  if (!patched) return Wrap("simulator", patched.error());
  return Ok();
}

}  // namespace

Status RunScenario(const SampleSite& site, const std::string& simulator,
                   const ScenarioOptions& options, std::ostream& out) {
  const auto inputs = site.AlarmInputs();
  if (inputs.empty()) return Fail("the site has no inputs to trip");
  std::mt19937 random{std::random_device{}()};
  std::uniform_int_distribution<size_t> pick(0, inputs.size() - 1);
  // With the default 20000 ms interval, half is 10000 ms, which the cap cuts to 5000 ms of hold
  // and leaves 15000 ms of rest. A 4000 ms interval gives 2000 ms of hold and 2000 ms of rest.
  const auto hold = std::min(options.Interval / 2, kLongestHold);

  for (int step = 0; options.Steps == 0 || step < options.Steps; ++step) {
    PortLocation where = inputs[pick(random)];
    // The random pick still runs on step 0 and is then replaced by the front door.
    if (step == 0) where = *site.FindPort(kFirstIncident);
    // With kHousingEvery at 5, steps 4, 9, 14 and so on open a housing, which flags the device
    // rather than the port.
    const bool housing = step % kHousingEvery == kHousingEvery - 1;
    const std::string_view flag = housing ? "block_opening" : "alarm";
    if (housing) {
      out << "norvane-demo: the housing of " << where.Device->Name << " (" << where.Controller->Name
          << ", " << where.Circle->Name << ") is opened" << std::endl;
    } else {
      out << "norvane-demo: " << where.Port->Name << " (" << where.Controller->Name << ", "
          << where.Circle->Name << ") trips" << std::endl;
    }
    if (auto set = Set(simulator, where, flag, true, housing); !set) return set;
    std::this_thread::sleep_for(hold);
    if (auto reset = Set(simulator, where, flag, false, housing); !reset) return reset;
    // The wait after the final step of a bounded run is skipped, so the function returns right
    // after the last reset.
    if (options.Steps == 0 || step + 1 < options.Steps) {
      std::this_thread::sleep_for(options.Interval - hold);
    }
  }
  return Ok();
}

}  // namespace norvane::demo
