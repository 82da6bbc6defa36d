/*
 * Wraps a common port record in model-specific port kinds that refresh their status from the
 * controller scheme and send model commands. Each kind holds a shared CommonPort and takes
 * storage, identity and connection details from it. FetchStatus reads the port's options entry
 * through PortInfoOf and writes the result back into the common record's guarded parameters.
 * MakeAction addresses its command through TargetOf. The configuration tables turn the numeric
 * channel configuration into text, and NewPortForModel picks the kind from the device's model
 * string.
 */
#include "devices/q5/port/model_ports.hpp"

#include <boost/json.hpp>
#include <typeinfo>

namespace norvane::devices::q5deviceport {

namespace connector = q5::connector;
namespace dt = types::device_types;

namespace {

// Looks up the port's options entry by connection, circle, device number and port id, with the id
// as decimal text; callers treat an empty result as nothing to refresh.
std::optional<connector::PortInfo> PortInfoOf(const CommonPort& port) {
  // One snapshot of the parameters, so circle, device number and port id come from the same
  // record.
  DeviceParams p = port.PortParams();
  return connector::GetPortOptions(port.GetConnectorParams(), p.Q5CircleID, p.Q5DeviceID,
                                   std::to_string(p.PortID));
}

// `index` comes from the caller because GX ports address PortID + 1 while remote-controlled ports
// use PortID as it is; `model` is kept as a view, and callers pass constants.
q5::CommandTarget TargetOf(const CommonPort& port, int64_t index, std::string_view model) {
  DeviceParams p = port.PortParams();
  return q5::CommandTarget{.Connector = port.GetConnectorParams(),
                           .CircleID = p.Q5CircleID,
                           .DeviceNumber = p.Q5DeviceID,
                           .Index = index,
                           .Model = model};
}

}  // namespace

// Example: configuration 2 gives "relay"; any value outside 0..2, negative ones included, gives
// "unknown".
std::string GXDeviceTypeByConfiguration(int64_t configuration) {
  switch (configuration) {
    case 0:
      return "empty";
    case 1:
      return "input";
    case 2:
      return "relay";
    default:
      return "unknown";
  }
}

// Shared by T11 and T12; value 3 maps to "reserved".
std::string TStatusByConfiguration(int64_t configuration) {
  switch (configuration) {
    case 0:
      return "off";
    case 1:
      return "low_frequency";
    case 2:
      return "high_frequency";
    case 3:
      return "reserved";
    default:
      return "unknown";
  }
}

// Differs from the T table only at 3, which maps to "middle_frequency".
std::string N24StatusByConfiguration(int64_t configuration) {
  switch (configuration) {
    case 0:
      return "off";
    case 1:
      return "low_frequency";
    case 2:
      return "high_frequency";
    case 3:
      return "middle_frequency";
    default:
      return "unknown";
  }
}

// GX

Q5GXPort::Q5GXPort() : Q5GXPort(std::make_shared<CommonPort>()) {}

// The GX type starts empty unless a copy passes the last known value.
Q5GXPort::Q5GXPort(std::shared_ptr<CommonPort> inner, std::string gx_device_type)
    : PortModel(std::move(inner)), gx_device_type_(std::move(gx_device_type)) {}

types::DeviceType Q5GXPort::Type() const {
  return std::string(dt::kQ5GxPort);
}

bool Q5GXPort::Compare(const types::Device& other) const {
  // Requires the exact dynamic type, so a common port or another model kind with the same
  // equipment is not equal.
  return typeid(other) == typeid(Q5GXPort) && inner_->SameEquipment(other);
}

types::DevicePtr Q5GXPort::Copy() const {
  // A separate common record, carrying over the GX type shown at copy time.
  return std::make_shared<Q5GXPort>(inner_->CopyCommon(), GXDeviceType());
}

Status Q5GXPort::FetchStatus() {
  auto info = PortInfoOf(*inner_);
  // Without the entry or its parameters both fields keep their previous values.
  if (!info || !info->Params) return Ok();
  gx_device_type_.Set(GXDeviceTypeByConfiguration(info->Params->ChannelConfiguration));
  // The status takes the port's signals, not a configuration table; the GX type above comes from
  // the channel configuration.
  inner_->GuardedPortParams().Update([&](DeviceParams& p) { p.Q5Status = info->Port.Signals; });
  return Ok();
}

std::vector<types::SupportedCommand> Q5GXPort::ListCommands() const {
  return q5::ListOf(q5::kRelayCommands);
}

Status Q5GXPort::MakeAction(std::string_view name) {
  DeviceParams p = inner_->PortParams();
  // Example: PortID 0 is sent as relay index 1.
  return q5::SendKindCommand(q5::kRelayCommands, name, Fields(),
                             TargetOf(*inner_, p.PortID + 1, connector::kModelGX));
}

void Q5GXPort::DisplayToJson(boost::json::object& out) const {
  // Adds only the GX type.
  out["gx_device_type"] = GXDeviceType();
}

// P15

Q5P15Port::Q5P15Port() : Q5P15Port(std::make_shared<CommonPort>()) {}
Q5P15Port::Q5P15Port(std::shared_ptr<CommonPort> inner) : PortModel(std::move(inner)) {}

types::DeviceType Q5P15Port::Type() const {
  return std::string(dt::kQ5P15Port);
}

bool Q5P15Port::Compare(const types::Device& other) const {
  return typeid(other) == typeid(Q5P15Port) && inner_->SameEquipment(other);
}

types::DevicePtr Q5P15Port::Copy() const {
  return std::make_shared<Q5P15Port>(inner_->CopyCommon());
}

Status Q5P15Port::FetchStatus() {
  // P15 needs no options parameters; the status and the schema presence are looked up separately.
  auto info = PortInfoOf(*inner_);
  DeviceParams p = inner_->PortParams();
  bool exists =
      connector::DeviceExistsInSchema(inner_->GetConnectorParams(), connector::levels::kPort,
                                      p.Q5CircleID, p.Q5DeviceID, std::to_string(p.PortID));
  // One update writes both fields together; the status is overwritten only when the entry was
  // found, while ExistsInSchema is written on every call.
  inner_->GuardedPortParams().Update([&](DeviceParams& params) {
    if (info) params.Q5Status = info->Port.Signals;
    params.ExistsInSchema = exists;
  });
  return Ok();
}

// Remote-controlled ports

Status RemoteControlPort::FetchStatus() {
  auto info = PortInfoOf(*inner_);
  if (!info || !info->Params) return Ok();
  // Computed before the update, so the per-model table runs outside the guarded write.
  std::string status = StatusByConfiguration(info->Params->ChannelConfiguration);
  inner_->GuardedPortParams().Update([&](DeviceParams& p) { p.Q5Status = std::move(status); });
  return Ok();
}

std::vector<types::SupportedCommand> RemoteControlPort::ListCommands() const {
  return q5::ListOf(q5::kRemoteControlCommands);
}

Status RemoteControlPort::MakeAction(std::string_view name) {
  DeviceParams p = inner_->PortParams();
  // Unlike GX, the index is PortID without a shift, and the model string comes from the subclass.
  return q5::SendKindCommand(q5::kRemoteControlCommands, name, Fields(),
                             TargetOf(*inner_, p.PortID, CommandModel()));
}

Q5T11Port::Q5T11Port() : Q5T11Port(std::make_shared<CommonPort>()) {}
Q5T11Port::Q5T11Port(std::shared_ptr<CommonPort> inner) : RemoteControlPort(std::move(inner)) {}
types::DeviceType Q5T11Port::Type() const {
  return std::string(dt::kQ5T11Port);
}
bool Q5T11Port::Compare(const types::Device& other) const {
  return typeid(other) == typeid(Q5T11Port) && inner_->SameEquipment(other);
}
types::DevicePtr Q5T11Port::Copy() const {
  return std::make_shared<Q5T11Port>(inner_->CopyCommon());
}
std::string Q5T11Port::StatusByConfiguration(int64_t c) const {
  return TStatusByConfiguration(c);
}
// T11 sends its commands with the T12 model string, the same as T12.
std::string_view Q5T11Port::CommandModel() const {
  return q5::models::kT12;
}

Q5T12Port::Q5T12Port() : Q5T12Port(std::make_shared<CommonPort>()) {}
Q5T12Port::Q5T12Port(std::shared_ptr<CommonPort> inner) : RemoteControlPort(std::move(inner)) {}
types::DeviceType Q5T12Port::Type() const {
  return std::string(dt::kQ5T12Port);
}
bool Q5T12Port::Compare(const types::Device& other) const {
  return typeid(other) == typeid(Q5T12Port) && inner_->SameEquipment(other);
}
types::DevicePtr Q5T12Port::Copy() const {
  return std::make_shared<Q5T12Port>(inner_->CopyCommon());
}
std::string Q5T12Port::StatusByConfiguration(int64_t c) const {
  return TStatusByConfiguration(c);
}
std::string_view Q5T12Port::CommandModel() const {
  return q5::models::kT12;
}

Q5N24Port::Q5N24Port() : Q5N24Port(std::make_shared<CommonPort>()) {}
Q5N24Port::Q5N24Port(std::shared_ptr<CommonPort> inner) : RemoteControlPort(std::move(inner)) {}
types::DeviceType Q5N24Port::Type() const {
  return std::string(dt::kQ5N24Port);
}
bool Q5N24Port::Compare(const types::Device& other) const {
  return typeid(other) == typeid(Q5N24Port) && inner_->SameEquipment(other);
}
types::DevicePtr Q5N24Port::Copy() const {
  return std::make_shared<Q5N24Port>(inner_->CopyCommon());
}
std::string Q5N24Port::StatusByConfiguration(int64_t c) const {
  return N24StatusByConfiguration(c);
}
std::string_view Q5N24Port::CommandModel() const {
  return q5::models::kN24;
}

// The model must match a constant exactly.
std::shared_ptr<Q5DevicePort> NewPortForModel(std::string_view model,
                                              std::shared_ptr<CommonPort> inner) {
  namespace models = q5::models;
  if (model == models::kGX) return std::make_shared<Q5GXPort>(std::move(inner));
  if (model == models::kT12) return std::make_shared<Q5T12Port>(std::move(inner));
  if (model == models::kN24) return std::make_shared<Q5N24Port>(std::move(inner));
  if (model == models::kP15) return std::make_shared<Q5P15Port>(std::move(inner));
  if (model == models::kT11) return std::make_shared<Q5T11Port>(std::move(inner));
  // For any other model the common port itself is returned, unwrapped.
  return inner;
}

}  // namespace norvane::devices::q5deviceport
