// Floor plans: reading with their objects filled as the caller may see them, storing with the
// removal of objects an update no longer names, removal cascades and background uploads.

#include <algorithm>
#include <unordered_map>
#include <unordered_set>

#include "api/api_processor.hpp"
#include "api/device_tree.hpp"
#include "api/log_fields.hpp"
#include "api/visibility.hpp"
#include "storage/filesystem/file_storage.hpp"
#include "util/images.hpp"
#include "util/random.hpp"

namespace norvane::api {
namespace {

namespace object_types = types::plan_object_types;

/// Used when the configured length is not positive.
constexpr int64_t kDefaultFilenameLength = 8;
/// A longer name would not fit a file name (255 bytes) or the stored column with its extension.
constexpr int64_t kMaxFilenameLength = 250;
constexpr int kFilenameAttempts = 16;

log::Fields PlanIDField(int64_t id) {
  return {{"plan_id", id}};
}

/// Fills plan objects for one caller. Each device and segment is read once per request, however
/// many objects (and plans) show it.
class ObjectFiller {
 public:
  ObjectFiller(ApiProcessor& processor, storage::DeviceStorage& devices, const log::Logger& logger,
               const types::Session& session)
      : processor_(processor), devices_(devices), logger_(logger), session_(session) {}

  /// True when the object is shown to the caller; its "object" is then set.
  bool Fill(types::PlanObject& object) {
    if (object.Type == object_types::kDevice) {
      auto device = Device(object.ObjectID);
      if (!device) return false;
      object.Object = device;
      return true;
    }
    if (object.Type == object_types::kSegment) {
      const auto& segment = Segment(object.ObjectID);
      if (!segment) return false;
      object.Object = *segment;
      return true;
    }
    if (object.Type == object_types::kTeleport) {
      object.Object = std::monostate{};
      return true;
    }
    logger_.Warn("unknown plan object type", object.LogFields());
    return false;
  }

 private:
  /// The device as the caller may see it, status refreshed and passwords blanked; nullptr when
  /// it is missing, unreadable or not visible.
  types::DevicePtr Device(int64_t id) {
    if (auto it = device_views_.find(id); it != device_views_.end()) return it->second;
    types::DevicePtr view;
    auto stored = devices_.GetDevice(id);
    if (!stored) {
      if (stored.error().Is(storage::kErrDeviceNotFound)) {
        logger_.Warn("Device not found", {{"device_id", id}});
      } else {
        logger_.Error("Couldn't get device", {{"device_id", id}, {"error", stored.error()}});
      }
    } else {
      view = AnswerCopy(ParseAllowedDevices(&session_, *stored));
    }
    device_views_.emplace(id, view);
    return view;
  }

  const std::optional<types::Segment>& Segment(int64_t id) {
    if (auto it = segment_views_.find(id); it != segment_views_.end()) return it->second;
    std::optional<types::Segment> view;
    if (auto segment = processor_.GetSegment(session_, id)) view = std::move(*segment);
    return segment_views_.emplace(id, std::move(view)).first->second;
  }

  ApiProcessor& processor_;
  storage::DeviceStorage& devices_;
  const log::Logger& logger_;
  const types::Session& session_;
  std::unordered_map<int64_t, types::DevicePtr> device_views_;
  std::unordered_map<int64_t, std::optional<types::Segment>> segment_views_;
};

/// Reads the plan's objects and keeps, in storage order, those the filler shows.
ApiStatus FillObjects(storage::PlansStorage& plans, const log::Logger& logger, ObjectFiller& filler,
                      types::Plan& plan) {
  auto objects = plans.GetPlanObjects(plan.ID);
  if (!objects) {
    // Answering the plan without its objects would invite a client to store it back so and
    // lose them all; the read fails instead.
    logger.Error("Couldn't get plan's objects",
                 With(plan.LogFields(), {{"error", objects.error()}}));
    return Fail(error_types::kStorageError, objects.error().Message());
  }
  plan.PlanObjects.clear();
  for (auto& object : *objects) {
    if (filler.Fill(object)) plan.PlanObjects.push_back(std::move(object));
  }
  return {};
}

/// A name no file of the directory has yet: random characters of the configured length, a dot
/// and the format. It is made from the random alphabet and a recognised format alone, so nothing
/// a client sends can steer where the file goes; a taken name (likely with a short configured
/// length) is drawn again rather than overwriting another plan's background.
Result<std::string> NewFilename(storage::Filesystem& images, int64_t configured_length,
                                std::string_view format) {
  const int64_t length = configured_length <= 0 ? kDefaultFilenameLength
                                                : std::min(configured_length, kMaxFilenameLength);
  for (int attempt = 0; attempt < kFilenameAttempts; ++attempt) {
    auto random = RandomString(static_cast<std::size_t>(length));
    if (!random) return Fail(random.error());
    std::string name = *random + "." + std::string(format);
    auto existing = images.GetFile(name);
    if (!existing && existing.error().Is(storage::filesystem::kErrNotExist)) return name;
  }
  return norvane::Fail("no free file name after " + std::to_string(kFilenameAttempts) +
                       " attempts");
}

/// The stored plan record without its objects; "plan_not_found" or "storage_error", logged.
ApiResult<types::Plan> ReadStoredPlan(storage::PlansStorage& plans, const log::Logger& logger,
                                      int64_t id) {
  auto stored = plans.GetPlan(id);
  if (!stored) {
    logger.Error("Couldn't get plan", With(PlanIDField(id), {{"error", stored.error()}}));
    return Fail(error_types::kStorageError, stored.error().Message());
  }
  if (!*stored) {
    logger.Warn("Plan not found", PlanIDField(id));
    return Fail(error_types::kPlanNotFound);
  }
  return std::move(**stored);
}

}  // namespace

ApiResult<types::Plan> ApiProcessor::GetPlan(const types::Session& session, int64_t id) {
  auto plan = ReadStoredPlan(storage_->PlansStorage(), *logger_, id);
  if (!plan) return plan;
  ObjectFiller filler(*this, storage_->DeviceStorage(), *logger_, session);
  if (auto filled = FillObjects(storage_->PlansStorage(), *logger_, filler, *plan); !filled) {
    return Fail(filled.error());
  }
  return plan;
}

ApiResult<std::vector<types::Plan>> ApiProcessor::GetPlans(const types::Session& session) {
  auto& plans = storage_->PlansStorage();
  auto stored = plans.GetPlans();
  if (!stored) {
    logger_->Error("Couldn't get plans", {{"error", stored.error()}});
    return Fail(error_types::kStorageError, stored.error().Message());
  }
  // One filler for the whole list: a device or segment shown on several plans is read once.
  ObjectFiller filler(*this, storage_->DeviceStorage(), *logger_, session);
  for (auto& plan : *stored) {
    if (auto filled = FillObjects(plans, *logger_, filler, plan); !filled) {
      return Fail(filled.error());
    }
  }
  return std::move(*stored);
}

ApiResult<types::Plan> ApiProcessor::PutPlan(const types::Session& session, types::Plan plan) {
  auto& plans = storage_->PlansStorage();
  std::optional<std::vector<types::PlanObject>> old_objects;
  if (plan.ID != 0) {
    auto old = plans.GetPlan(plan.ID);
    if (old && *old) {
      auto objects = plans.GetPlanObjects(plan.ID);
      if (objects) {
        old_objects = std::move(*objects);
      } else {
        old = Fail(objects.error());
      }
    }
    if (!old) {
      logger_->Error("Couldn't get old plan", With(plan.LogFields(), {{"error", old.error()}}));
      return Fail(error_types::kStorageError, old.error().Message());
    }
  }

  std::unordered_set<int64_t> kept_ids;
  for (const auto& object : plan.PlanObjects) {
    if (object.ID != 0) kept_ids.insert(object.ID);
  }

  if (auto put = plans.PutPlan(plan); !put) {
    logger_->Error("Couldn't put plan", With(plan.LogFields(), {{"error", put.error()}}));
    return Fail(error_types::kStorageError, put.error().Message());
  }
  for (auto& object : plan.PlanObjects) {
    if (auto put = plans.PutPlanObject(object, plan.ID); !put) {
      logger_->Error("Couldn't put plan's object",
                     With(object.LogFields(), {{"plan_id", plan.ID}, {"error", put.error()}}));
      return Fail(error_types::kStorageError, put.error().Message());
    }
  }

  // Only objects the caller was shown can have been dropped on purpose: one whose device or
  // segment is gone, or of a type this server does not know, stays.
  if (old_objects) {
    ObjectFiller filler(*this, storage_->DeviceStorage(), *logger_, session);
    for (auto& object : *old_objects) {
      if (kept_ids.contains(object.ID) || !filler.Fill(object)) continue;
      if (auto removed = RemovePlanObject(object.ID); !removed) {
        return Fail(error_types::kStorageError, removed.error()->Error());
      }
    }
  }
  return GetPlan(session, plan.ID);
}

ApiStatus ApiProcessor::RemovePlan(int64_t id) {
  const log::Fields fields = PlanIDField(id);
  // The record alone tells the background; the objects need not be filled to be removed.
  auto plan = ReadStoredPlan(storage_->PlansStorage(), *logger_, id);
  if (!plan) {
    logger_->Error("Couldn't get plan for removal",
                   With(fields, {{"error", plan.error()->Error()}}));
    return Fail(plan.error());
  }
  auto& plans = storage_->PlansStorage();
  if (auto removed = plans.RemovePlan(id); !removed) {
    logger_->Error("Couldn't remove plan", With(fields, {{"error", removed.error()}}));
    return Fail(error_types::kStorageError, removed.error().Message());
  }
  if (plan->Background && images_) {
    if (auto removed = images_->Remove(plan->Background->Filename); !removed) {
      logger_->Warn("unable to remove plan background",
                    With(plan->LogFields(), {{"error", removed.error()}}));
    }
  }
  if (auto removed = plans.RemovePlanObjectsByPlanID(id); !removed) {
    logger_->Error("Couldn't remove plan objects by plan ID",
                   With(fields, {{"error", removed.error()}}));
    return Fail(error_types::kStorageError, removed.error().Message());
  }
  if (auto removed = plans.RemovePlanObjectsByObjectIDAndType(object_types::kTeleport, id);
      !removed) {
    logger_->Error("Couldn't remove plan from plan objects",
                   With(fields, {{"error", removed.error()}}));
    return Fail(error_types::kStorageError, removed.error().Message());
  }
  return {};
}

ApiStatus ApiProcessor::RemovePlanObject(int64_t id) {
  if (auto removed = storage_->PlansStorage().RemovePlanObjectByID(id); !removed) {
    logger_->Error("Couldn't remove plan object", {{"obj_id", id}, {"error", removed.error()}});
    return Fail(error_types::kStorageError, removed.error().Message());
  }
  return {};
}

ApiStatus ApiProcessor::StorePlanBackgroundImage(int64_t plan_id, std::string_view original_name,
                                                 std::string_view data) {
  const std::string id_text = std::to_string(plan_id);
  auto& plans = storage_->PlansStorage();
  auto stored = plans.GetPlan(plan_id);
  if (!stored) {
    logger_->Error("Couldn't get plan with id " + id_text, {{"error", stored.error()}});
    return Fail(error_types::kStorageError, stored.error().Message());
  }
  if (!*stored) {
    logger_->Warn("Plan with id " + id_text + " not found");
    return Fail(error_types::kPlanNotFound);
  }
  const types::Plan& plan = **stored;

  auto header = RecognizeImage(data);
  if (!header) {
    logger_->Error("unable to recognize image format",
                   With(plan.LogFields(), {{"error", header.error()}}));
    return Fail(error_types::kIncorrectPlanImage,
                "unable to recognize image format: " + header.error().Message());
  }
  logger_->Debug("Got " + header->Format + " image", plan.LogFields());
  if (std::ranges::find(options_.SupportedImagesTypes, header->Format) ==
      options_.SupportedImagesTypes.end()) {
    logger_->Warn("unsupported image format: " + header->Format, plan.LogFields());
    return Fail(error_types::kUnsupportedFileFormat, "unsupported image format: " + header->Format);
  }

  if (!images_) return Fail(error_types::kStorageError, "unable to store image: no image storage");
  auto filename = NewFilename(*images_, options_.PlanImageFilenameLength, header->Format);
  if (!filename) {
    logger_->Error("unable to generate file name", {{"error", filename.error()}});
    return Fail(error_types::kStorageError, "unable to store image: " + filename.error().Message());
  }
  if (auto written = images_->StoreFile(*filename, data); !written) {
    logger_->Error("unable to store image",
                   With(plan.LogFields(), {{"filename", *filename}, {"error", written.error()}}));
    return Fail(error_types::kStorageError, "unable to store image: " + written.error().Message());
  }

  // Recorded before the old file goes, so a failed record leaves the plan with a file that
  // still exists, and the new file does not linger unnamed.
  types::Background background{.Filename = *filename,
                               .OriginalFilename = std::string(original_name),
                               .Width = header->Width,
                               .Height = header->Height};
  if (auto recorded = plans.SetPlanBackgroundImage(plan_id, background); !recorded) {
    logger_->Error("unable to set plan background",
                   With(plan.LogFields(), {{"error", recorded.error()}}));
    if (auto removed = images_->Remove(*filename); !removed) {
      logger_->Warn("unable to remove unrecorded plan file",
                    {{"filename", *filename}, {"error", removed.error()}});
    }
    return Fail(error_types::kStorageError, recorded.error().Message());
  }
  if (plan.Background && plan.Background->Filename != *filename) {
    auto removed = images_->Remove(plan.Background->Filename);
    if (!removed && !removed.error().Is(storage::filesystem::kErrNotExist)) {
      logger_->Error("couldn't remove old plan file",
                     With(plan.LogFields(), {{"error", removed.error()}}));
    }
  }
  return {};
}

}  // namespace norvane::api
