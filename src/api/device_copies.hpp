#pragma once

#include "types/devices/device.hpp"

/// Devices as answers carry them: detached from the stored and cached records, so that
/// refreshing or blanking them changes nothing that other requests or monitoring see.
namespace norvane::api {

/// A copy of `device` and of every device below it; nullptr for nullptr.
types::DevicePtr CopyTree(const types::DevicePtr& device);

/// FetchStatus on the device and every device below it, depth first. A failed refresh leaves
/// that device's status as it was.
void RefreshStatus(types::Device& device);

/// HideConfidentialData on the device and every device below it.
void HideConfidentialDataInTree(types::Device& device);

/// A detached copy of `device` with its status refreshed and its passwords blanked.
types::DevicePtr AnswerCopy(const types::DevicePtr& device);

}  // namespace norvane::api
