// Segments: reading with the members the caller may see, creating and editing, removal, and
// the segment alarm reset with its confirmation polls.

#include <algorithm>
#include <chrono>

#include "api/api_processor.hpp"
#include "api/device_tree.hpp"
#include "api/log_fields.hpp"
#include "api/visibility.hpp"

namespace norvane::api {
namespace {

log::Fields SegmentIDField(int64_t id) {
  return {{"segment_id", id}};
}

std::vector<int64_t> Missing(const std::vector<int64_t>& from, const std::vector<int64_t>& in) {
  std::vector<int64_t> out;
  for (int64_t id : from) {
    if (std::ranges::find(in, id) == in.end()) out.push_back(id);
  }
  return out;
}

/// A copy of the stored segment (never the cached record itself), "devices" left empty;
/// "segment_not_found" or "storage_error", logged.
ApiResult<types::Segment> ReadStoredSegment(storage::Storage& storage, const log::Logger& logger,
                                            int64_t id) {
  auto stored = storage.SegmentsStorage().GetSegment(id);
  if (!stored) {
    logger.Error("Couldn't get segment from storage",
                 With(SegmentIDField(id), {{"error", stored.error()}}));
    return Fail(error_types::kStorageError, stored.error().Message());
  }
  if (!*stored) {
    logger.Warn("Segment not found", SegmentIDField(id));
    return Fail(error_types::kSegmentNotFound);
  }
  // The cache hands out its own record; the answer is filled on a copy.
  types::Segment segment = **stored;
  segment.Devices.clear();
  return segment;
}

/// Fills "devices" with the members `session` may see, in storage order, passwords blanked.
Status FillSegmentDevices(storage::Storage& storage, const types::Session& session,
                          types::Segment& segment) {
  auto members = storage.DeviceStorage().GetDevicesBySegment(segment.ID);
  if (!members) return Fail(members.error());
  types::DevicesList visible;
  for (const auto& member : *members) {
    if (auto shown = HiddenCopy(ParseAllowedDevices(&session, member))) {
      visible.push_back(std::move(shown));
    }
  }
  segment.Devices = std::move(visible);
  return Ok();
}

}  // namespace

ApiResult<types::Segment> ApiProcessor::GetSegment(const types::Session& session, int64_t id) {
  if (!IsSegmentVisible(session, id)) return Fail(ErrForbidden);
  auto segment = ReadStoredSegment(*storage_, *logger_, id);
  if (!segment) return segment;
  // The segment is still worth answering (a live screen must not lose its event): its member
  // ids are there, only the device records are missing.
  if (auto filled = FillSegmentDevices(*storage_, session, *segment); !filled) {
    logger_->Error("Couldn't get segment devices",
                   With(segment->LogFields(), {{"error", filled.error()}}));
  }
  return segment;
}

ApiResult<std::vector<types::Segment>> ApiProcessor::GetSegments(const types::Session& session) {
  auto stored = storage_->SegmentsStorage().GetSegments();
  if (!stored) {
    logger_->Error("Couldn't get all segments", {{"error", stored.error()}});
    return Fail(error_types::kStorageError, stored.error().Message());
  }
  std::vector<types::Segment> out;
  for (const auto& record : *stored) {
    if (!record || !IsSegmentVisible(session, record->ID)) continue;
    types::Segment segment = *record;
    segment.Devices.clear();
    if (auto filled = FillSegmentDevices(*storage_, session, segment); !filled) {
      logger_->Error("Couldn't get all segments",
                     With(segment.LogFields(), {{"error", filled.error()}}));
      return Fail(error_types::kStorageError, filled.error().Message());
    }
    out.push_back(std::move(segment));
  }
  // The cache keeps no order of its own; a list that does not reshuffle between requests.
  std::ranges::sort(out, {}, &types::Segment::ID);
  return out;
}

ApiResult<types::Segment> ApiProcessor::PutSegment(const types::Session& session,
                                                   types::Segment segment) {
  std::vector<int64_t> to_drop;
  if (segment.ID != 0) {
    if (!IsSegmentVisible(session, segment.ID)) return Fail(ErrForbidden);
    auto stored = ReadStoredSegment(*storage_, *logger_, segment.ID);
    if (stored) {
      to_drop = Missing(stored->DeviceIDs, segment.DeviceIDs);
    } else if (stored.error()->Type() != error_types::kSegmentNotFound) {
      return Fail(stored.error());
    }
  }

  // Every member is checked before anything is written, so a bad list changes nothing.
  auto& devices = storage_->DeviceStorage();
  for (int64_t id : segment.DeviceIDs) {
    auto exists = devices.DeviceExists(id);
    if (!exists) {
      logger_->Error("ubable to check device exists",
                     With(segment.LogFields(), {{"error", exists.error()}}));
      return Fail(error_types::kStorageError, exists.error().Message());
    }
    if (!*exists) {
      logger_->Warn("Device not found", With(segment.LogFields(), {{"device_id", id}}));
      return Fail(error_types::kDeviceNotFound, "device " + std::to_string(id) + " not found");
    }
  }

  auto& segments = storage_->SegmentsStorage();
  if (!to_drop.empty()) {
    if (auto dropped = segments.DropRelationWithDevices(segment.ID, to_drop); !dropped) {
      logger_->Error("unable to drop segment relation",
                     With(segment.LogFields(), {{"error", dropped.error()}}));
      return Fail(error_types::kStorageError, dropped.error().Message());
    }
  }
  if (auto put = segments.PutSegment(segment); !put) {
    logger_->Error("unable to put segment", With(segment.LogFields(), {{"error", put.error()}}));
    return Fail(error_types::kStorageError, put.error().Message());
  }

  auto updated = GetSegment(session, segment.ID);
  if (!updated) {
    logger_->Error("Couldn't get updated segment",
                   With(segment.LogFields(), {{"error", updated.error()->Error()}}));
    return updated;
  }
  // Recomputed at once, so the answer already carries the state its members give.
  if (segments_) segments_->UpdateSegment(*updated);
  return updated;
}

ApiStatus ApiProcessor::RemoveSegment(int64_t id) {
  const log::Fields fields = SegmentIDField(id);
  if (auto removed = storage_->SegmentsStorage().RemoveSegment(id); !removed) {
    logger_->Error("Couldn't delete segment", With(fields, {{"error", removed.error()}}));
    return Fail(error_types::kStorageError, removed.error().Message());
  }
  if (auto removed = storage_->PlansStorage().RemovePlanObjectsByObjectIDAndType(
          types::plan_object_types::kSegment, id);
      !removed) {
    logger_->Error("Couldn't delete plans object for segment",
                   With(fields, {{"error", removed.error()}}));
    return Fail(error_types::kStorageError, removed.error().Message());
  }
  return {};
}

ApiResult<AlarmResetPoll<void>> ApiProcessor::BeginDeactivateSegmentAlarms(
    const types::Session& session, int64_t id) {
  const log::Fields fields = SegmentIDField(id);
  // Only the state and the member ids are needed here, so the member devices are not read.
  auto segment = IsSegmentVisible(session, id) ? ReadStoredSegment(*storage_, *logger_, id)
                                               : ApiResult<types::Segment>(Fail(ErrForbidden));
  if (!segment) {
    logger_->Error("Couldn't get segment from storage",
                   With(fields, {{"error", segment.error()->Error()}}));
    return Fail(segment.error());
  }
  const types::SegmentState before = segment->State;

  // Every member is reset, also those the caller cannot see: the segment is what was allowed.
  for (int64_t device_id : segment->DeviceIDs) {
    if (auto reset = ResetStoredAlarm(device_id); !reset) {
      logger_->Error("unable to deactivate alarm on device",
                     With(fields, {{"device_id", device_id}, {"error", reset.error()->Error()}}));
      return Fail(reset.error());
    }
  }
  RestartMonitoring();

  return [this, id, fields, before, poll = 0]() mutable -> std::optional<ApiStatus> {
    ++poll;
    auto current = storage_->SegmentsStorage().GetSegment(id);
    if (!current || !*current) {
      logger_->Error(
          "unable to get segment on alarm state change control",
          With(fields, {{"error", current ? Error("segment not found") : current.error()}}));
    } else {
      const types::SegmentState state = (*current)->State;
      const bool changed = state != before && state != types::segment_states::kUnknown;
      if (changed && state == types::segment_states::kNormal) return ApiStatus{};
      if (changed && poll >= kAlarmResetPolls) {
        logger_->Warn("segment state still not normal", With(fields, {{"state", state}}));
        return Fail(error_types::kSegmentStateStillNotNormal);
      }
    }
    if (poll < kAlarmResetPolls) return std::nullopt;
    logger_->Warn("segment state not changed", With(fields, {{"state", before}}));
    return Fail(error_types::kSegmentStateNotChanged);
  };
}

ApiStatus ApiProcessor::DeactivateSegmentAlarms(const types::Session& session, int64_t id) {
  auto poll = BeginDeactivateSegmentAlarms(session, id);
  if (!poll) return Fail(poll.error());
  return WaitForAlarmReset(*poll);
}

}  // namespace norvane::api
