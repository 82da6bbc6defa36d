// Rule commands: the stored automation rules, and the device commands rules can send.

#include "api/api_processor.hpp"
#include "api/device_tree.hpp"
#include "api/log_fields.hpp"
#include "util/random.hpp"

namespace norvane::api {
namespace {

// Log fields naming the command under "id".
log::Fields CommandFields(std::string_view id) {
  return {{"id", id}};
}

// Text for a command id that names no stored command.
std::string NotFoundText(std::string_view id) {
  return "command " + std::string(id) + " not found";
}

}  // namespace

ApiResult<std::vector<types::Command>> ApiProcessor::GetCommands() {
  auto commands = storage_->CommandsStorage().GetCommands();
  // A storage failure is logged and becomes kStorageError with the storage message.
  if (!commands) {
    logger_->Error("unable to get commands", {{"error", commands.error()}});
    return Fail(error_types::kStorageError, commands.error().Message());
  }
  return std::move(*commands);
}

ApiResult<types::Command> ApiProcessor::GetCommandByID(std::string_view id) {
  const log::Fields fields = CommandFields(id);
  auto command = storage_->CommandsStorage().GetCommandByID(id);
  if (!command) {
    logger_->Error("unable to get command by id", With(fields, {{"error", command.error()}}));
    return Fail(error_types::kStorageError, command.error().Message());
  }
  // A stored lookup that succeeds but finds nothing is reported as kDeviceNotFound, unlike a
  // storage failure.
  if (!*command) {
    logger_->Warn("command not found", fields);
    return Fail(error_types::kDeviceNotFound, NotFoundText(id));
  }
  return std::move(**command);
}

// An empty ID gets a fresh UUID before storing, so the returned command always carries the ID it
// was stored under. A UUID failure is returned as kIncorrectValue and nothing is written.
ApiResult<types::Command> ApiProcessor::SaveCommand(types::Command command) {
  if (command.ID.empty()) {
    auto id = NewUUID();
    if (!id) return Fail(error_types::kIncorrectValue, id.error().Message());
    command.ID = std::move(*id);
  }
  if (auto saved = storage_->CommandsStorage().AddOrUpdateCommand(command); !saved) {
    logger_->Error("unable to add or update command",
                   With(CommandFields(command.ID), {{"error", saved.error()}}));
    return Fail(error_types::kStorageError, saved.error().Message());
  }
  return command;
}

// Identical to UpdateCommand: both go through SaveCommand, and only whether ID is empty makes a
// difference.
ApiResult<types::Command> ApiProcessor::AddCommand(types::Command command) {
  return SaveCommand(std::move(command));
}

ApiResult<types::Command> ApiProcessor::UpdateCommand(types::Command command) {
  return SaveCommand(std::move(command));
}

// Every storage failure becomes kStorageError.
ApiStatus ApiProcessor::DeleteCommand(std::string_view id) {
  // Deleting a command that does not exist changes nothing and succeeds.
  if (auto deleted = storage_->CommandsStorage().DeleteCommand(id); !deleted) {
    logger_->Error("unable to delete command",
                   With(CommandFields(id), {{"error", deleted.error()}}));
    return Fail(error_types::kStorageError, deleted.error().Message());
  }
  return {};
}

ApiResult<types::Command> ApiProcessor::SwitchCommandState(std::string_view id) {
  const log::Fields fields = CommandFields(id);
  auto& commands = storage_->CommandsStorage();
  // Not-found and storage errors from GetCommandByID are passed on unchanged.
  auto command = GetCommandByID(id);
  if (!command) return command;
  // Writes the negation of the Enabled value just read. For example, a command read with Enabled
  // true is stored as disabled.
  if (auto changed = commands.SetCommandState(id, !command->Enabled); !changed) {
    logger_->Error("unable to change command state", With(fields, {{"error", changed.error()}}));
    return Fail(error_types::kStorageError, changed.error().Message());
  }
  // Re-read so that the caller gets the state as stored. A command missing after the update is
  // reported as kStorageError, with the not-found text as its cause.
  auto toggled = commands.GetCommandByID(id);
  if (!toggled || !*toggled) {
    const std::string cause = toggled ? NotFoundText(id) : toggled.error().Message();
    logger_->Error("unable to get command by id after update", With(fields, {{"error", cause}}));
    return Fail(error_types::kStorageError, cause);
  }
  return std::move(**toggled);
}

// Walks every device of every stored tree. Devices that are not ActionDevice, or that list no
// commands, add nothing.
ApiResult<AvailableCommands> ApiProcessor::GetAvailableCommands() {
  auto devices = storage_->DeviceStorage().GetDevices();
  if (!devices) {
    logger_->Error("unable to get available commands", {{"error", devices.error()}});
    return Fail(error_types::kStorageError, devices.error().Message());
  }
  AvailableCommands available;
  for (const auto& tree : *devices) {
    WalkTree(tree, [&available](types::Device& device) {
      const auto* actions = dynamic_cast<const types::ActionDevice*>(&device);
      if (actions == nullptr) return;
      auto commands = actions->ListCommands();
      // Keyed by device type, so when two devices share a type, the list of the one walked last is
      // kept.
      if (!commands.empty()) available.insert_or_assign(device.Type(), std::move(commands));
    });
  }
  return available;
}

}  // namespace norvane::api
