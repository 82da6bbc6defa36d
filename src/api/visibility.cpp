#include "api/visibility.hpp"

#include <algorithm>

namespace norvane::api {
namespace {

const types::AccessConfig* AccessOf(const types::Session& session) {
  if (!session.User || !session.User->AccessConfig) return nullptr;
  return &*session.User->AccessConfig;
}

bool Contains(const std::vector<int64_t>& ids, int64_t id) {
  return std::ranges::find(ids, id) != ids.end();
}

bool Listed(const std::vector<int64_t>& allowed, const types::DevicePtr& device) {
  return device && std::ranges::binary_search(allowed, device->DeviceID());
}

/// `allowed` is sorted.
types::DevicePtr Prune(const std::vector<int64_t>& allowed, const types::DevicePtr& device) {
  if (!device) return nullptr;
  const auto& subs = device->GetSubDevices();
  // A listed device is shown whole, unless some of its own sub-devices are listed too. Saving a
  // user lists every ancestor of an allowed device (so that their events reach the user); such
  // an ancestor must show the way down to what was allowed, not its other branches.
  if (Listed(allowed, device) &&
      std::ranges::none_of(subs, [&](const auto& sub) { return Listed(allowed, sub); })) {
    return device;
  }
  types::DevicesList kept;
  bool unchanged = true;
  for (const auto& sub : subs) {
    auto visible = Prune(allowed, sub);
    unchanged = unchanged && visible == sub;
    if (visible) kept.push_back(std::move(visible));
  }
  if (kept.empty()) return nullptr;
  if (unchanged) return device;
  // The copy has a common record of its own, so cutting its list leaves `device` as it is.
  auto copy = device->Copy();
  copy->SetSubDevices(std::move(kept));
  return copy;
}

}  // namespace

bool IsAdmin(const types::Session& session) {
  const auto* access = AccessOf(session);
  return access && access->Group == types::groups::kAdmin;
}

types::DevicePtr ParseAllowedDevices(const types::Session* session,
                                     const types::DevicePtr& device) {
  if (!session || IsAdmin(*session)) return device;
  const auto* access = AccessOf(*session);
  if (!access) return nullptr;
  return CleanDevicesRecursively(access->AllowedDeviceIDs, device);
}

types::DevicePtr CleanDevicesRecursively(const std::vector<int64_t>& allowed,
                                         const types::DevicePtr& device) {
  std::vector<int64_t> sorted = allowed;
  std::ranges::sort(sorted);
  return Prune(sorted, device);
}

bool FilterEventBySession(const types::Session& session, const types::Event& event) {
  if (IsAdmin(session)) return true;
  const auto* access = AccessOf(session);
  if (!access) return false;
  if (const auto* device_event = dynamic_cast<const types::DeviceStateEvent*>(&event)) {
    return Contains(access->AllowedDeviceIDs, device_event->DeviceID);
  }
  if (const auto* segment_event = dynamic_cast<const types::SegmentEvent*>(&event)) {
    return Contains(access->AllowedSegmentIDs, segment_event->SegmentID);
  }
  return false;
}

bool IsSegmentVisible(const types::Session& session, int64_t segment_id) {
  if (IsAdmin(session)) return true;
  const auto* access = AccessOf(session);
  return access && Contains(access->AllowedSegmentIDs, segment_id);
}

}  // namespace norvane::api
