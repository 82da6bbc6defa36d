/*
 * Chooses a device's state from competing check results, spreads one result over a device tree,
 * merges state maps and deep-copies device trees. Choosing sorts by State priority and takes the
 * first entry, so the lowest Priority() value wins. Spreading and copying both walk the tree
 * through GetSubDevices, depth first, skipping null entries.
 */
#include "types/devices/device.hpp"

#include <algorithm>

namespace norvane::types {
namespace {

// The sort is stable, so among messages of equal priority the one earliest in the list wins.
void SortByPriority(std::vector<StateMessage>& list) {
  std::stable_sort(list.begin(), list.end(), [](const StateMessage& a, const StateMessage& b) {
    return a.State.Priority() < b.State.Priority();
  });
}

// Every copy is made from the caller's message, so only DeviceID differs. A null sub-device's
// subtree is not visited, and a repeated id keeps the last message written.
void FillBelow(const Device& device, const StateMessage& message, StateMap& out) {
  for (const auto& sub : device.GetSubDevices()) {
    if (!sub) continue;
    StateMessage copy = message;
    copy.DeviceID = sub->DeviceID();
    out[copy.DeviceID] = std::move(copy);
    FillBelow(*sub, message, out);
  }
}

}  // namespace

log::Fields BaseDevice::Fields() const {
  return {{"id", static_cast<long long>(ID)},
          {"description", Description},
          {"state", LastState.str()},
          {"alarm", AlarmActive},
          {"type", Type},
          {"internal_addr", DeviceInternalAddr}};
}

// The caller's list is left sorted. The empty-list result names device 0.
StateMessage SelectDeviceStateByStateMessage(std::vector<StateMessage>& list) {
  if (list.empty()) return StateMessage{0, states::kUnknown, "", "unknown_state"};
  SortByPriority(list);
  return list.front();
}

// The list is taken by value, so the caller's order is untouched. The winner's state, description
// and code are kept under `device_id`.
StateMessage SelectDeviceStateMessageFromSlice(int64_t device_id, std::vector<StateMessage> list) {
  if (list.empty())
    return StateMessage{device_id, states::kUnknown, "unknown state", "state_unknown"};
  SortByPriority(list);
  const StateMessage& winner = list.front();
  return StateMessage{device_id, winner.State, winner.Description, winner.Code};
}

StateMap FillStateMapForAllDevice(const Device& device, const StateMessage& message) {
  StateMap out;
  FillBelow(device, message, out);
  // The device's own entry is the message itself, also should a sub-device repeat its id.
  out[device.DeviceID()] = message;
  return out;
}

// An id in both maps takes the source's message.
void AppendDevicesCheckMap(StateMap& target, const StateMap& source) {
  for (const auto& [id, message] : source) target[id] = message;
}

// Null entries stay null at their positions. Every other sub-device is replaced by its own deep
// copy before the list is set on the copy.
DevicePtr CopyTree(const Device& device) {
  DevicePtr copy = device.Copy();
  DevicesList subs = device.GetSubDevices();
  for (auto& sub : subs) {
    if (sub) sub = CopyTree(*sub);
  }
  copy->SetSubDevices(std::move(subs));
  return copy;
}

}  // namespace norvane::types
