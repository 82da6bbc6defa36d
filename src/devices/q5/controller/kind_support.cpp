/*
 * Helpers the Q5 device kinds share: handing connection settings from a parent to its children,
 * reading parameter documents, building child records and log fields, sending a command from a
 * kind's table and wording state descriptions. MakeInheritedParams and ApplyInheritedParams use
 * the same four keys, so what a parent hands down is exactly what a child reads back.
 */
#include "devices/q5/controller/kind_support.hpp"

#include <algorithm>
#include <boost/json.hpp>

#include "devices/q5/connector/http_client.hpp"
#include "util/json.hpp"

namespace norvane::devices::q5 {

types::InheritedParams MakeInheritedParams(const SharedSettings& settings, Duration timeout) {
  return types::InheritedParams{{"addr", settings.Addr},
                                {"username", settings.Username},
                                {"password", settings.Password},
                                {"connection_timeout", timeout}};
}

void ApplyInheritedParams(const types::InheritedParams& inherited, SharedSettings& settings,
                          Duration& timeout) {
  // A key that is absent or holds a value of another type leaves the field as it was, so a partial
  // hand-down changes only what it carries.
  auto text = [&](const char* key, std::string& field) {
    auto it = inherited.find(key);
    if (it == inherited.end()) return;
    if (const auto* s = std::get_if<std::string>(&it->second)) field = *s;
  };
  text("addr", settings.Addr);
  text("username", settings.Username);
  text("password", settings.Password);
  if (auto it = inherited.find("connection_timeout"); it != inherited.end()) {
    if (const auto* d = std::get_if<Duration>(&it->second)) timeout = *d;
  }
}

Result<boost::json::object> ParseParamsObject(std::string_view json) {
  auto value = jsonio::Parse(json);
  if (!value) return Fail(value.error());
  // A literal null document reads as an empty object; any other non-object value fails with the
  // "device params" context.
  if (value->is_null()) return boost::json::object{};
  auto obj = jsonio::AsObject(*value, "device params");
  if (!obj) return Fail(obj.error());
  return **obj;
}

void DefaultConnectionTimeout(types::BaseDevice& base) {
  if (base.ConnectionTimeout == Duration::zero())
    base.ConnectionTimeout = kDefaultConnectionTimeout;
}

types::BaseDevice NewChildRecord(std::string description, int64_t parent_id, Duration timeout,
                                 const types::Device* main_device, std::string internal_addr) {
  types::BaseDevice record;
  // Id 0 marks the record as new; with a null main device the main-parent fields keep their
  // defaults.
  record.ID = 0;
  record.Description = std::move(description);
  record.ParentDeviceID = parent_id;
  record.ConnectionTimeout = timeout;
  if (main_device != nullptr) {
    record.MainParentID = main_device->DeviceID();
    record.MainDeviceDescription = main_device->GetBaseDevice().Description;
  }
  record.DeviceInternalAddr = std::move(internal_addr);
  return record;
}

log::Fields FieldsWithAddr(const types::BaseDevice& base, const std::string& addr) {
  log::Fields fields = base.Fields();
  // The address goes through RedactedUrl, so a "user:password@" part never reaches the log.
  fields.emplace_back("addr", connector::RedactedUrl(addr));
  return fields;
}

std::vector<types::SupportedCommand> ListOf(std::span<const KindCommand> table) {
  std::vector<types::SupportedCommand> out;
  out.reserve(table.size());
  for (const auto& entry : table) out.push_back(entry.Command);
  return out;
}

Status SendKindCommand(std::span<const KindCommand> table, std::string_view name,
                       const log::Fields& fields, const CommandTarget& target) {
  auto entry =
      std::ranges::find_if(table, [&](const KindCommand& c) { return c.Command.Name == name; });
  // The lookup runs before logging, so an unknown name fails without a log line or a controller
  // request.
  if (entry == table.end()) return Fail(kErrUnknownDeviceCommand);
  log::Standard().Warn("processing command", fields);
  auto sent = connector::MakeAction(target.Connector, target.CircleID, target.DeviceNumber,
                                    target.Index, entry->ControllerCommand, target.Model);
  if (!sent) return Wrap("unable to make command on Q5", sent.error());
  return Ok();
}

std::string DescriptionByState(const types::State& state, std::string_view noun,
                               std::string_view disabled) {
  const std::string& s = state.str();
  // Each state word picks a suffix after the noun: state "alarm" with noun "port" gives "port
  // alarm", and "alarms_disabled" gives "port alarms disabled" by default. An unlisted state, or
  // an empty `disabled`, leaves the suffix empty and gives "port state unknown".
  std::string_view suffix;
  if (s == "alarm") suffix = "alarm";
  if (s == "error") suffix = "error";
  if (s == "normal") suffix = "state normal";
  if (s == "deactivated") suffix = "deactivated";
  if (s == "block_opened") return "block opened";
  if (s == "service_mode") suffix = "service mode";
  if (s == "alarms_disabled") suffix = disabled;
  if (s == "device_unavailable") return "device unavailable";
  if (suffix.empty()) suffix = "state unknown";
  return std::string(noun) + " " + std::string(suffix);
}

std::string DescribeKind(const types::Device& device) {
  return device.Type();
}

}  // namespace norvane::devices::q5
