// Device trees over the API: reads with the current status, additions and updates, discovery
// merged into the stored tree, deletion, service mode, actions and forced monitoring. Every
// device change ends with a monitoring restart, whichever way it ends.

#include <algorithm>
#include <boost/json.hpp>
#include <thread>

#include "api/api_processor.hpp"
#include "api/device_tree.hpp"
#include "api/log_fields.hpp"
#include "api/visibility.hpp"
#include "api/ws/event_lines.hpp"
#include "devices/q5/connector/connector.hpp"
#include "devices/q5/controller/velmar_q5.hpp"
#include "devices/tree_discovery.hpp"
#include "types/devices/device_json.hpp"
#include "types/devices/errors.hpp"

namespace norvane::api {
namespace {

namespace connector = devices::q5::connector;

log::Fields DeviceFields(int64_t id) {
  return {{"device_id", static_cast<long long>(id)}};
}

std::string NotFoundText(int64_t id) {
  return "device " + std::to_string(id) + " not found";
}

/// Runs `action` when the scope ends, however it ends.
template <class F>
class OnExit {
 public:
  explicit OnExit(F action) : action_(std::move(action)) {}
  ~OnExit() { action_(); }
  OnExit(const OnExit&) = delete;
  OnExit& operator=(const OnExit&) = delete;

 private:
  F action_;
};

SMErrorPtr DiscoveryError(const Error& error) {
  if (error.Is(types::kErrNotImplemented)) return MakeError(error_types::kSubdevicesNotSupported);
  if (error.Is(devices::q5::kErrQ5DeviceFindingDevices)) {
    return MakeError(error_types::kQ5InFindingMode);
  }
  // The controller reports a refused log-in as such; the levels below pass the connector's 401.
  if (error.Is(connector::kErrAuthenticationFailed) || error.Is(connector::kErrUnauthorized)) {
    return MakeError(error_types::kDeviceAuthenticationFailed);
  }
  return MakeError(error_types::kUnknownError, error.Message());
}

using SchemeVersionOf = std::pair<int64_t, uint64_t>;

/// The internal id of the controller whose connector a device's status comes from: a top-level
/// device is its own, every device below it has its top-level device's.
int64_t ControllerOf(const types::Device& device) {
  const auto& base = device.GetBaseDevice();
  return base.MainParentID != 0 ? base.MainParentID : base.ID;
}

/// Whether no controller's scheme moved since the answer of `inputs` was built.
bool SchemesUnchanged(const DeviceAnswerInputs& inputs) {
  return std::ranges::all_of(inputs.Schemes, [](const SchemeVersionOf& scheme) {
    return connector::SchemeVersion(scheme.first) == scheme.second;
  });
}

size_t CountTree(const types::DevicesList& list) {
  size_t count = 0;
  for (const auto& device : list) {
    if (device) count += 1 + CountTree(device->GetSubDevices());
  }
  return count;
}

/// A client that sends back a device it read gets it without its password (answers never show
/// it); an empty password then means "unchanged".
Status KeepStoredPassword(types::Device& device, const types::Device& stored) {
  boost::json::object sent;
  boost::json::object kept;
  if (!device.ParamsToJson(sent) || !stored.ParamsToJson(kept)) return Ok();
  auto* password = sent.if_contains("password");
  const auto* stored_password = kept.if_contains("password");
  if (password == nullptr || stored_password == nullptr || !password->is_string() ||
      !stored_password->is_string() || !password->as_string().empty() ||
      stored_password->as_string().empty()) {
    return Ok();
  }
  *password = *stored_password;
  return device.SetParamsFromBytes(boost::json::serialize(sent));
}

}  // namespace

ApiResult<storage::VersionedDevice> ApiProcessor::ReadVersionedTree(int64_t id) {
  auto device = storage_->DeviceStorage().GetVersionedDevice(id);
  if (!device || !device->Device) {
    if (!device && !device.error().Is(storage::kErrDeviceNotFound)) {
      logger_->Error("Couldn't get device", With(DeviceFields(id), {{"error", device.error()}}));
      return Fail(error_types::kStorageError, device.error().Message());
    }
    logger_->Warn("Device not found", DeviceFields(id));
    return Fail(error_types::kDeviceNotFound, NotFoundText(id));
  }
  // Storage hands out trees of the caller's own (the cache copies its trees out).
  return std::move(*device);
}

ApiResult<types::DevicePtr> ApiProcessor::ReadStoredTree(int64_t id) {
  auto read = ReadVersionedTree(id);
  if (!read) return Fail(read.error());
  return std::move(read->Device);
}

ApiResult<types::DevicePtr> ApiProcessor::ReadOneDevice(int64_t id) {
  auto device = ReadStoredTree(id);
  if (!device) return device;
  WalkTree(*device, [](types::Device& d) { (void)d.FetchStatus(); });
  return device;
}

ApiStatus ApiProcessor::CheckVisible(const types::Session& session,
                                     const types::DevicePtr& device) {
  if (ParseAllowedDevices(&session, device)) return {};
  logger_->Warn("device is not allowed for the user",
                With(DeviceFields(device->DeviceID()), session.Fields()));
  return Fail(error_types::kDeviceNotFound, NotFoundText(device->DeviceID()));
}

void ApiProcessor::RestartMonitoring() {
  if (!monitoring_) return;
  const uint64_t ticket = ++restarts_requested_;
  std::lock_guard run(restart_run_);
  // A restart that began after this request read the devices after the change that made it.
  if (restarts_served_ >= ticket) return;
  const uint64_t serving = restarts_requested_.load();
  for (int attempt = 1; attempt <= kMonitoringRestartAttempts; ++attempt) {
    auto devices = storage_->DeviceStorage().GetDevices();
    if (devices) {
      monitoring_->ResetWith(*devices);
      restarts_served_ = serving;
      return;
    }
    logger_->Error("unable to relaunch monitoring",
                   {{"error", devices.error()}, {"attempt", attempt}});
    if (attempt < kMonitoringRestartAttempts) std::this_thread::sleep_for(kMonitoringRestartDelay);
  }
}

ApiResult<types::DevicePtr> ApiProcessor::GetDevice(const types::Session& session, int64_t id) {
  auto device = ReadOneDevice(id);
  if (!device) return device;
  // The pruned tree shares its branches with the tree just read, which is ours to change.
  auto visible = ParseAllowedDevices(&session, *device);
  if (!visible) return Fail(error_types::kDeviceNotFound, NotFoundText(id));
  return Hidden(std::move(visible));
}

ApiResult<std::shared_ptr<const std::string>> ApiProcessor::GetDeviceAnswer(
    const types::Session& session, int64_t id) {
  const std::string view = ws::ViewOf(session);
  if (const uint64_t version = storage_->DeviceStorage().DeviceVersion(id); version != 0) {
    if (auto kept = answers_.Find(id, view);
        kept && kept->Inputs.TreeVersion == version && SchemesUnchanged(kept->Inputs)) {
      return kept->Answer;
    }
  }
  auto read = ReadVersionedTree(id);
  if (!read) return Fail(read.error());
  DeviceAnswerInputs inputs{.TreeVersion = read->Version, .Schemes = {}};
  // The scheme versions are read before the statuses: statuses read after a version are at
  // least as new as it, so a kept answer is never older than the versions it is kept under.
  WalkTree(read->Device, [&](types::Device& d) {
    const int64_t controller = ControllerOf(d);
    if (std::ranges::find(inputs.Schemes, controller, &SchemeVersionOf::first) ==
        inputs.Schemes.end()) {
      inputs.Schemes.emplace_back(controller, connector::SchemeVersion(controller));
    }
  });
  WalkTree(read->Device, [](types::Device& d) { (void)d.FetchStatus(); });
  auto visible = ParseAllowedDevices(&session, read->Device);
  if (!visible) return Fail(error_types::kDeviceNotFound, NotFoundText(id));
  auto answer = std::make_shared<const std::string>(types::DeviceJsonText(*Hidden(visible)));
  if (inputs.TreeVersion != 0) answers_.Put(id, view, std::move(inputs), answer);
  return answer;
}

ApiResult<types::DevicesList> ApiProcessor::GetAllDevices(const types::Session& session) {
  auto devices = storage_->DeviceStorage().GetDevices();
  if (!devices) {
    logger_->Error("Couldn't get devices", {{"error", devices.error()}});
    return Fail(error_types::kStorageError, devices.error().Message());
  }
  types::DevicesList out;
  for (const auto& device : *devices) {
    WalkTree(device, [](types::Device& d) { (void)d.FetchStatus(); });
    if (auto visible = ParseAllowedDevices(&session, device)) {
      out.push_back(Hidden(std::move(visible)));
    }
  }
  return out;
}

ApiResult<types::DevicePtr> ApiProcessor::AddDevice(types::DevicePtr device) {
  OnExit restart([this] { RestartMonitoring(); });
  if (!device) return Fail(error_types::kParseError, "no device given");
  std::lock_guard change(device_changes_);

  const bool is_new = device->DeviceID() == 0;
  if (!is_new) {
    auto stored = ReadStoredTree(device->DeviceID());
    if (!stored) return Fail(stored.error());
    if ((*stored)->Type() != device->Type()) {
      // Another kind cannot take over a stored device's row and tree.
      return Fail(error_types::kUnknownDeviceType, "device " + std::to_string(device->DeviceID()) +
                                                       " is of type " + (*stored)->Type() +
                                                       ", not " + device->Type());
    }
    if (auto kept = KeepStoredPassword(*device, **stored); !kept) {
      return Fail(error_types::kParseError, kept.error().Message());
    }
    // The place in the tree and the internal address come from discovery, never from a client.
    types::BaseDevice& base = device->GetBaseDevice();
    const types::BaseDevice& stored_base = (*stored)->GetBaseDevice();
    base.ParentDeviceID = stored_base.ParentDeviceID;
    base.MainParentID = stored_base.MainParentID;
    base.DeviceInternalAddr = stored_base.DeviceInternalAddr;

    // Shared settings (a controller's address or credentials) reach the whole stored tree.
    const auto inherited = device->UpdateDeviceParams(std::nullopt);
    device->SetSubDevices((*stored)->GetSubDevices());
    for (const auto& sub : device->GetSubDevices()) {
      WalkTree(sub, [&inherited](types::Device& d) { d.UpdateDeviceParams(inherited); });
    }
  }

  // A tree is written in one transaction: a failure half-way must not leave part of it with the
  // new address or credentials and the rest with the old ones.
  auto& device_storage = storage_->DeviceStorage();
  if (auto put =
          is_new ? device_storage.PutDevice(device) : device_storage.UpdateDeviceSchema(device, {});
      !put) {
    logger_->Error("Couldn't add device", With(device->Fields(), {{"error", put.error()}}));
    return Fail(error_types::kStorageError, put.error().Message());
  }
  if (!is_new) return HiddenCopy(device);

  auto reloaded = ReloadSubDevices(device->DeviceID(), true);
  if (!reloaded) {
    logger_->Error("unable to read subdevices for device",
                   With(DeviceFields(device->DeviceID()), {{"error", reloaded.error()->Error()}}));
    return HiddenCopy(device);
  }
  return HiddenCopy(*reloaded);
}

ApiStatus ApiProcessor::DeleteDevice(int64_t id) {
  OnExit restart([this] { RestartMonitoring(); });
  std::lock_guard change(device_changes_);
  const log::Fields fields = DeviceFields(id);
  auto& device_storage = storage_->DeviceStorage();

  auto device = device_storage.GetDevice(id);
  if (!device) {
    logger_->Error("Couldn't delete device", With(fields, {{"error", device.error()}}));
    return Fail(error_types::kStorageError, device.error().Message());
  }
  if (!*device) return {};
  if (auto removed = storage_->PlansStorage().RemovePlanObjectsByObjectIDAndType(
          types::plan_object_types::kDevice, id);
      !removed) {
    logger_->Error("Couldn't delete plan objects by device id",
                   With(fields, {{"error", removed.error()}}));
    return Fail(error_types::kStorageError, removed.error().Message());
  }
  if (auto deleted = device_storage.DeleteDevice(id); !deleted) {
    logger_->Error("Couldn't delete device", With(fields, {{"error", deleted.error()}}));
    return Fail(error_types::kStorageError, deleted.error().Message());
  }
  return {};
}

ApiResult<types::DevicesList> ApiProcessor::DiscoverSubDevices(types::Device& device,
                                                               bool recursive) {
  const log::Fields fields = DeviceFields(device.DeviceID());
  if (!device.SupportSubDevices()) return types::DevicesList{};
  Result<types::DevicesList> found;
  if (recursive) {
    // The walk leaves `device` as it was when any level fails, so a failure stores nothing.
    if (auto walked = devices::DiscoverSubDevices(device); walked) {
      found = device.GetSubDevices();
    } else {
      found = std::unexpected(walked.error());
    }
  } else {
    found = device.UploadSubDevices(&device);
  }
  if (!found) {
    logger_->Error("Couldn't upload sub devices for device",
                   With(fields, {{"error", found.error()}}));
    if (recursive) logger_->Error("unable to load subdevices recursively", fields);
    logger_->Error("unable to load subdevices", fields);
    return Fail(DiscoveryError(found.error()));
  }
  logger_->Debug("found " + std::to_string(CountTree(*found)) + " sub devices", fields);
  return std::move(*found);
}

ApiResult<types::DevicePtr> ApiProcessor::ReloadSubDevices(int64_t id, bool recursive) {
  const log::Fields fields = DeviceFields(id);
  auto stored = storage_->DeviceStorage().GetDevice(id);
  if (!stored || !*stored) {
    if (!stored && !stored.error().Is(storage::kErrDeviceNotFound)) {
      logger_->Error("Couldn't get device by ID", With(fields, {{"error", stored.error()}}));
      return Fail(error_types::kStorageError, stored.error().Message());
    }
    logger_->Warn("Device not found", fields);
    return Fail(error_types::kDeviceNotFound, NotFoundText(id));
  }
  auto stored_tree = CopyTree(*stored);
  auto reloaded = stored_tree->Copy();

  auto discovered = DiscoverSubDevices(*reloaded, recursive);
  if (!discovered) return Fail(discovered.error());
  auto merged = MergeSubDevices(*stored_tree, *discovered, *logger_);
  reloaded->SetSubDevices(std::move(merged.SubDevices));

  if (auto saved = storage_->DeviceStorage().UpdateDeviceSchema(reloaded, merged.Removed); !saved) {
    logger_->Error("unable to store device", With(fields, {{"error", saved.error()}}));
    return Fail(error_types::kStorageError, saved.error().Message());
  }
  return reloaded;
}

ApiResult<types::DevicePtr> ApiProcessor::ReadSubDevicesForDevice(int64_t id, bool recursive) {
  OnExit restart([this] { RestartMonitoring(); });
  std::lock_guard change(device_changes_);
  auto reloaded = ReloadSubDevices(id, recursive);
  if (!reloaded) return reloaded;
  return HiddenCopy(*reloaded);
}

ApiResult<types::DevicePtr> ApiProcessor::SetServiceMode(const types::Session& session, int64_t id,
                                                         bool enabled) {
  OnExit restart([this] { RestartMonitoring(); });
  std::lock_guard change(device_changes_);
  const log::Fields fields = With(DeviceFields(id), {{"service", enabled}});

  auto device = ReadOneDevice(id);
  if (!device) {
    logger_->Error("Unable to get device on service mode state change",
                   With(fields, {{"error", device.error()->Error()}}));
    return device;
  }
  if (auto visible = CheckVisible(session, *device); !visible) return Fail(visible.error());

  // The device and its direct sub-devices only: deeper levels keep their own setting.
  (*device)->GetBaseDevice().ServiceMode = enabled;
  for (const auto& sub : (*device)->GetSubDevices()) {
    if (sub) sub->GetBaseDevice().ServiceMode = enabled;
  }
  if (auto put = storage_->DeviceStorage().UpdateDeviceSchema(*device, {}); !put) {
    logger_->Error("Unable to put device on service mode state change",
                   With(fields, {{"error", put.error()}}));
    return Fail(error_types::kStorageError, put.error().Message());
  }
  auto stored = ReadOneDevice(id);
  if (!stored) return stored;
  return HiddenCopy(*stored);
}

ApiStatus ApiProcessor::MakeAction(const types::Session& session,
                                   const types::ActionRequest& request) {
  auto device = ReadOneDevice(request.DeviceID);
  if (!device) return Fail(device.error());
  if (auto visible = CheckVisible(session, *device); !visible) return visible;

  const log::Fields fields = With((*device)->Fields(), request.LogFields());
  auto* actions = dynamic_cast<types::ActionDevice*>(device->get());
  if (actions == nullptr) {
    logger_->Warn("device not controllable", fields);
    return Fail(error_types::kUnknownDeviceType, "device is not controllable");
  }
  if (auto done = actions->MakeAction(request.CommandName); !done) {
    logger_->Error("unable to perform action", With(fields, {{"error", done.error()}}));
    return Fail(error_types::kCommandError, done.error().Message());
  }
  return {};
}

void ApiProcessor::ForceMonitoring() {
  logger_->Info("Received forced monitoring request");
  if (monitoring_) monitoring_->ForceAll();
}

}  // namespace norvane::api
