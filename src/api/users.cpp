// User administration and the expansion of allowed devices.

#include <algorithm>
#include <boost/json/object.hpp>
#include <unordered_map>
#include <unordered_set>

#include "api/api_processor.hpp"
#include "api/log_fields.hpp"
#include "util/random.hpp"

namespace norvane::api {
namespace {

// Reported as a parse error by both AddUser and UpdateUser.
constexpr std::string_view kNoAccessConfig = "user id or access config not specified";

/// Clears the user cache and the answers kept per view when a user change ends, whichever way
/// it ends, so that what was written applies from the next request on.
class InvalidateOnExit {
 public:
  // Holds references, so the cache and the answers must outlive this guard.
  InvalidateOnExit(UserCache& cache, DeviceAnswers& answers) : cache_(cache), answers_(answers) {}
  // Runs on every return after construction, including failures that come after some writes were
  // made.
  ~InvalidateOnExit() {
    cache_.Invalidate();
    answers_.Clear();
  }
  InvalidateOnExit(const InvalidateOnExit&) = delete;
  InvalidateOnExit& operator=(const InvalidateOnExit&) = delete;

 private:
  UserCache& cache_;
  DeviceAnswers& answers_;
};

/// An account without a group would be neither administrator nor operator; it gets the group
/// stored users have by default.
void DefaultGroup(types::AccessConfig& access) {
  if (access.Group.empty()) access.Group = types::groups::kOperator;
}

// Keeps the order of `from`, and any duplicates it has. For example, from {1,2,3} and in {2} give
// {1,3}.
std::vector<int64_t> Missing(const std::vector<int64_t>& from, const std::vector<int64_t>& in) {
  std::vector<int64_t> out;
  for (int64_t id : from) {
    if (std::ranges::find(in, id) == in.end()) out.push_back(id);
  }
  return out;
}

std::string NotFound(std::string_view what, int64_t id) {
  return std::string(what) + " " + std::to_string(id) + " not found";
}

/// Where a device sits in its tree: its ancestors, nearest first, and the device itself.
struct Placement {
  std::vector<int64_t> ancestors;
  types::DevicePtr device;
};

// `path` holds the ids from the top down to the parent and is reversed to put the nearest first.
// For a tree 1→2→3, the placement of 3 has ancestors {2,1}. try_emplace keeps the first placement
// of an id that appears twice.
void IndexTree(const types::DevicePtr& device, std::vector<int64_t>& path,
               std::unordered_map<int64_t, Placement>& index) {
  if (!device) return;
  index.try_emplace(device->DeviceID(),
                    Placement{std::vector<int64_t>(path.rbegin(), path.rend()), device});
  path.push_back(device->DeviceID());
  for (const auto& sub : device->GetSubDevices()) IndexTree(sub, path, index);
  // Restores `path` for the next sibling.
  path.pop_back();
}

// Depth first, each device before its own sub-devices, skipping null entries.
void AppendDescendants(const types::Device& device, std::vector<int64_t>& out) {
  for (const auto& sub : device.GetSubDevices()) {
    if (!sub) continue;
    out.push_back(sub->DeviceID());
    AppendDescendants(*sub, out);
  }
}

}  // namespace

ApiResult<std::vector<int64_t>> ApiProcessor::ExpandAllowedDevices(
    const std::vector<int64_t>& requested) {
  // One read of a whole tree serves every requested device in it.
  std::unordered_map<int64_t, Placement> index;
  // The requested ids come first, in the order they were given.
  std::vector<int64_t> expanded = requested;
  for (int64_t id : requested) {
    // A device already indexed by an earlier request's tree costs no second storage read.
    if (!index.contains(id)) {
      auto top = storage_->DeviceStorage().GetMainParentDeviceByChildID(id);
      if (!top) {
        // An id that names no stored device is refused rather than skipped: the administrator
        // learns that the list sent is not what will apply, and nothing has been changed yet.
        if (top.error().Is(storage::kErrDeviceNotFound)) {
          return Fail(error_types::kDeviceNotFound, NotFound("device", id));
        }
        return Fail(error_types::kStorageError,
                    "unable to get parent device: " + top.error().Message());
      }
      std::vector<int64_t> path;
      IndexTree(*top, path, index);
    }
    auto placed = index.find(id);
    // The top device's tree may not contain `id` after all, and that is reported as a storage
    // error.
    if (placed == index.end()) {
      return Fail(error_types::kStorageError, "unable to get parent device: device " +
                                                  std::to_string(id) +
                                                  " is not in the tree of its top-level device");
    }
    const auto& [ancestors, device] = placed->second;
    // With a tree 1→2→3→4 and {3} requested, the list becomes {3,2,1,4}.
    expanded.insert(expanded.end(), ancestors.begin(), ancestors.end());
    AppendDescendants(*device, expanded);
  }
  std::unordered_set<int64_t> seen;
  // Keeps the first occurrence of each id, so the requested ids keep their places.
  std::erase_if(expanded, [&seen](int64_t id) { return !seen.insert(id).second; });
  return expanded;
}

ApiStatus ApiProcessor::CheckAllowedSegments(const std::vector<int64_t>& segment_ids) {
  // Stops at the first storage error or the first missing segment. An empty result means the
  // segment does not exist.
  for (int64_t id : segment_ids) {
    auto segment = storage_->SegmentsStorage().GetSegment(id);
    if (!segment) return Fail(error_types::kStorageError, segment.error().Message());
    if (!*segment) return Fail(error_types::kSegmentNotFound, NotFound("segment", id));
  }
  return {};
}

ApiResult<types::User> ApiProcessor::AddUser(const types::NewUser& request) {
  if (!request.AccessConfig) return Fail(error_types::kParseError, std::string(kNoAccessConfig));
  auto id = NewUUID();
  // A failure to make an identifier is reported as an incorrect value.
  if (!id) return Fail(error_types::kIncorrectValue, id.error().Message());

  types::User user{.ID = std::move(*id),
                   .Username = request.Username,
                   .Name = request.Name,
                   .Surname = request.Surname,
                   .Patronymic = request.Patronymic,
                   .Password = request.Password,
                   .Enabled = request.Enabled,
                   .Hidden = request.Hidden,
                   .AccessConfig = request.AccessConfig};
  DefaultGroup(*user.AccessConfig);
  // Without a password there is no hash, and a user without a hash cannot log in: an empty
  // password must not open the account.
  if (!user.Password.empty()) user.PasswordHash();

  // The lists are stored as given, but every id must name a stored record: the user row is
  // written before them and would otherwise stay behind a failed request.
  for (int64_t device_id : user.AccessConfig->AllowedDeviceIDs) {
    // Only existence is checked here, since AddUser stores the list unexpanded.
    auto exists = storage_->DeviceStorage().DeviceExists(device_id);
    if (!exists) return Fail(error_types::kStorageError, exists.error().Message());
    if (!*exists) return Fail(error_types::kDeviceNotFound, NotFound("device", device_id));
  }
  if (auto checked = CheckAllowedSegments(user.AccessConfig->AllowedSegmentIDs); !checked) {
    return Fail(checked.error());
  }

  if (auto added = storage_->UsersStorage().AddUser(user); !added) {
    if (added.error().Is(storage::kErrUserAlreadyExists)) {
      return Fail(MakeError(error_types::kUserAlreadyExists, {},
                            boost::json::object{{"username", user.Username}}));
    }
    return Fail(error_types::kStorageError, added.error().Message());
  }
  // Read back so that the answer is what storage holds, including the values storage filled in.
  auto stored = storage_->UsersStorage().GetUserByID(user.ID);
  if (!stored) return Fail(error_types::kStorageError, stored.error().Message());
  if (!*stored) return Fail(error_types::kUserNotFound);
  return std::move(**stored);
}

ApiResult<types::User> ApiProcessor::UpdateUser(types::User user) {
  if (user.ID.empty() || !user.AccessConfig) {
    return Fail(error_types::kParseError, std::string(kNoAccessConfig));
  }
  DefaultGroup(*user.AccessConfig);
  // Only a password sent changes the stored hash.
  if (user.Password.empty()) {
    user.Hash.clear();
  } else {
    user.PasswordHash();
  }
  const log::Fields fields = user.Fields();

  auto& users = storage_->UsersStorage();
  auto stored = users.GetUserByID(user.ID);
  if (!stored) {
    logger_->Error("unable to get user by id", With(fields, {{"error", stored.error()}}));
    return Fail(error_types::kStorageError, stored.error().Message());
  }
  if (!*stored) {
    logger_->Warn("user not found", fields);
    return Fail(error_types::kUserNotFound);
  }
  // A stored user without an access config counts as having empty lists, so nothing is dropped for
  // it.
  const types::AccessConfig previous = (*stored)->AccessConfig.value_or(types::AccessConfig{});

  // Expansion and the segment check both run before any write, so a refused id leaves storage
  // unchanged.
  auto expanded = ExpandAllowedDevices(user.AccessConfig->AllowedDeviceIDs);
  if (!expanded) return Fail(expanded.error());
  if (auto checked = CheckAllowedSegments(user.AccessConfig->AllowedSegmentIDs); !checked) {
    return Fail(checked.error());
  }
  user.AccessConfig->AllowedDeviceIDs = std::move(*expanded);

  // Created only after the checks: returns above it made no writes and leave the caches alone.
  InvalidateOnExit invalidate(users_, answers_);
  // Compared with the expanded list, so ancestors and descendants that the expansion added again
  // are not dropped.
  const auto devices_to_drop =
      Missing(previous.AllowedDeviceIDs, user.AccessConfig->AllowedDeviceIDs);
  const auto segments_to_drop =
      Missing(previous.AllowedSegmentIDs, user.AccessConfig->AllowedSegmentIDs);
  if (!devices_to_drop.empty()) {
    // Deletions come before UpdateUser, and a failure at any later step returns with them already
    // done.
    if (auto dropped = users.DeleteAllowedDevices(user.ID, devices_to_drop); !dropped) {
      logger_->Error("unable to delete allowed user devices",
                     With(fields, {{"error", dropped.error()}}));
      return Fail(error_types::kStorageError, dropped.error().Message());
    }
  }
  if (!segments_to_drop.empty()) {
    if (auto dropped = users.DeleteAllowedSegments(user.ID, segments_to_drop); !dropped) {
      logger_->Error("unable to delete allowed user segments",
                     With(fields, {{"error", dropped.error()}}));
      return Fail(error_types::kStorageError, dropped.error().Message());
    }
  }
  if (auto updated = users.UpdateUser(user); !updated) {
    logger_->Error("unable to update user", With(fields, {{"error", updated.error()}}));
    return Fail(error_types::kStorageError, updated.error().Message());
  }
  // Changing the group ends the user's sessions. A failure here is only logged, and the update is
  // still reported as done.
  if (previous.Group != user.AccessConfig->Group) {
    if (auto removed = sessions_->RemoveSessionByUserID(user.ID); !removed) {
      logger_->Warn("unable to deauth user", With(fields, {{"error", removed.error()}}));
    }
  }

  auto updated = users.GetUserByID(user.ID);
  if (!updated) {
    logger_->Error("unable to get updated user", With(fields, {{"error", updated.error()}}));
    return Fail(error_types::kStorageError, updated.error().Message());
  }
  if (!*updated) return Fail(error_types::kUserNotFound);
  return std::move(**updated);
}

ApiResult<types::User> ApiProcessor::GetUserByID(std::string_view id) {
  auto user = storage_->UsersStorage().GetUserByID(id);
  if (!user) return Fail(error_types::kStorageError, user.error().Message());
  if (!*user) return Fail(error_types::kUserNotFound);
  return std::move(**user);
}

ApiResult<std::vector<types::User>> ApiProcessor::GetAllUsers() {
  auto users = storage_->UsersStorage().GetUsers();
  if (!users) return Fail(error_types::kStorageError, users.error().Message());
  return std::move(*users);
}

ApiStatus ApiProcessor::DeleteUserByID(std::string_view id) {
  // Clears the caches whether the deletion succeeds or fails.
  InvalidateOnExit invalidate(users_, answers_);
  if (auto deleted = storage_->UsersStorage().DeleteUser(id); !deleted) {
    logger_->Error("unable to delete user", {{"user_id", id}, {"error", deleted.error()}});
    return Fail(error_types::kStorageError, deleted.error().Message());
  }
  return {};
}

}  // namespace norvane::api
