#pragma once

#include <cstdint>
#include <vector>

#include "types/devices/device.hpp"
#include "types/events/event.hpp"
#include "types/sessions/session.hpp"

/// What a user outside the group "admin" may see: the devices, events and segments that the
/// allowed lists of the session's user name. A session without a user record sees nothing.
namespace norvane::api {

/// True when the session's user is in the group "admin" (exact, case-sensitive).
bool IsAdmin(const types::Session& session);

/// The device as `session` may see it: `device` itself for no session, an admin or an allowed
/// device; otherwise a copy whose sub-device lists keep only the visible branches, in order;
/// nullptr when nothing of it is visible. `device` may be a stored or cached record and is
/// never changed; branches that are visible whole are shared with it, so a caller that changes
/// the result copies those first.
types::DevicePtr ParseAllowedDevices(const types::Session* session, const types::DevicePtr& device);

/// The pruning of ParseAllowedDevices for the ids in `allowed` (any order, duplicates allowed).
types::DevicePtr CleanDevicesRecursively(const std::vector<int64_t>& allowed,
                                         const types::DevicePtr& device);

/// A device event is visible when its device is allowed, a segment event when its segment is;
/// events of other types are not. Ancestors are not consulted: the allowed list a user update
/// stores already holds them. Everything is visible to an admin.
bool FilterEventBySession(const types::Session& session, const types::Event& event);

/// A segment is visible to an admin, or when it is in the allowed segments.
bool IsSegmentVisible(const types::Session& session, int64_t segment_id);

}  // namespace norvane::api
