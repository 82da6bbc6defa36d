/*
 * Builds detached device trees for answers: CopyTree copies each node with Copy and rebuilds its
 * sub-device list from recursive copies, and AnswerCopy refreshes and then blanks that copy, so
 * both steps act on the copy only.
 */
#include "api/device_copies.hpp"

namespace norvane::api {

types::DevicePtr CopyTree(const types::DevicePtr& device) {
  if (!device) return nullptr;
  auto copy = device->Copy();
  types::DevicesList subs;
  for (const auto& sub : device->GetSubDevices()) {
    // Null sub-devices are dropped, so the copy's list can be shorter than the original's.
    if (sub) subs.push_back(CopyTree(sub));
  }
  copy->SetSubDevices(std::move(subs));
  return copy;
}

void RefreshStatus(types::Device& device) {
  (void)device.FetchStatus();
  for (const auto& sub : device.GetSubDevices()) {
    if (sub) RefreshStatus(*sub);
  }
}

void HideConfidentialDataInTree(types::Device& device) {
  device.HideConfidentialData();
  for (const auto& sub : device.GetSubDevices()) {
    if (sub) HideConfidentialDataInTree(*sub);
  }
}

types::DevicePtr AnswerCopy(const types::DevicePtr& device) {
  auto copy = CopyTree(device);
  if (!copy) return nullptr;
  // The status is read with the credentials, so blanking comes last.
  RefreshStatus(*copy);
  HideConfidentialDataInTree(*copy);
  return copy;
}

}  // namespace norvane::api
