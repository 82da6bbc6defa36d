/*
 * Defines the model kinds of circle device, each a thin wrapper over one shared common circle
 * device that supplies parameters, connector settings and port building. Every kind returns a
 * fixed type word, compares equal only to an object of the same dynamic type whose common device
 * reports the same equipment, and copies itself by copying the common device and wrapping the copy
 * again. P25, P35 and P45 add a P15 layer between themselves and the common device, and the P
 * kinds build no sub-devices. T11, T12 and N24 can also send the remote-control command.
 * NewCircleDeviceForModel chooses a kind from the model string the scheme reports.
 */
#include "devices/q5/circle_device/model_devices.hpp"

#include <typeinfo>

namespace norvane::devices::q5circledevice {

namespace dt = types::device_types;
namespace models = q5::models;

// GX

Q5GXDevice::Q5GXDevice() : Q5GXDevice(std::make_shared<CommonCircleDevice>()) {}
// Wraps an existing common device without copying it. The default constructor above gives the
// wrapper a fresh common device of its own instead.
Q5GXDevice::Q5GXDevice(std::shared_ptr<CommonCircleDevice> inner)
    : CircleDeviceModel(std::move(inner)) {}
types::DeviceType Q5GXDevice::Type() const {
  return std::string(dt::kQ5CircleDeviceGx);
}
// Because the dynamic types must match, a GX and a P15 with the same circle, device number and
// model string still compare unequal.
bool Q5GXDevice::Compare(const types::Device& other) const {
  return SameModelAndEquipment(*this, other);
}
// CopyCommon gives the copy its own common record and parameter record, so changing the copy's
// parameters leaves this device unchanged.
types::DevicePtr Q5GXDevice::Copy() const {
  return std::make_shared<Q5GXDevice>(inner_->CopyCommon());
}

// P15 and its relatives

Q5P15Device::Q5P15Device() : Q5P15Device(std::make_shared<CommonCircleDevice>()) {}
Q5P15Device::Q5P15Device(std::shared_ptr<CommonCircleDevice> inner)
    : CircleDeviceModel(std::move(inner)) {}
types::DeviceType Q5P15Device::Type() const {
  return std::string(dt::kQ5CircleDeviceP15);
}
bool Q5P15Device::Compare(const types::Device& other) const {
  return SameModelAndEquipment(*this, other);
}
types::DevicePtr Q5P15Device::Copy() const {
  return std::make_shared<Q5P15Device>(inner_->CopyCommon());
}
// Returns an empty list and no error without reading the scheme, so a P15 never gains ports from
// an upload.
Result<types::DevicesList> Q5P15Device::UploadSubDevices(const types::Device*) {
  return types::DevicesList{};
}

namespace {
// Rebuilds the two-level chain for P25, P35 and P45: a new P15 over a copy of the common device,
// which is the inner type those kinds require.
std::shared_ptr<Q5P15Device> CopyP15(const std::shared_ptr<CommonCircleDevice>& common) {
  return std::make_shared<Q5P15Device>(common->CopyCommon());
}
}  // namespace

Q5P25Device::Q5P25Device() : Q5P25Device(std::make_shared<Q5P15Device>()) {}
Q5P25Device::Q5P25Device(std::shared_ptr<Q5P15Device> inner)
    : CircleDeviceModel(std::move(inner)) {}
types::DeviceType Q5P25Device::Type() const {
  return std::string(dt::kQ5CircleDeviceP25);
}
bool Q5P25Device::Compare(const types::Device& other) const {
  return SameModelAndEquipment(*this, other);
}
types::DevicePtr Q5P25Device::Copy() const {
  // Common() reaches through the P15 layer to the common device, so the copy is taken from the
  // bottom of the chain.
  return std::make_shared<Q5P25Device>(CopyP15(Common()));
}
Result<types::DevicesList> Q5P25Device::UploadSubDevices(const types::Device*) {
  return types::DevicesList{};
}

Q5P35Device::Q5P35Device() : Q5P35Device(std::make_shared<Q5P15Device>()) {}
Q5P35Device::Q5P35Device(std::shared_ptr<Q5P15Device> inner)
    : CircleDeviceModel(std::move(inner)) {}
types::DeviceType Q5P35Device::Type() const {
  return std::string(dt::kQ5CircleDeviceP35);
}
bool Q5P35Device::Compare(const types::Device& other) const {
  return SameModelAndEquipment(*this, other);
}
types::DevicePtr Q5P35Device::Copy() const {
  return std::make_shared<Q5P35Device>(CopyP15(Common()));
}
Result<types::DevicesList> Q5P35Device::UploadSubDevices(const types::Device*) {
  return types::DevicesList{};
}

Q5P45Device::Q5P45Device() : Q5P45Device(std::make_shared<Q5P15Device>()) {}
Q5P45Device::Q5P45Device(std::shared_ptr<Q5P15Device> inner)
    : CircleDeviceModel(std::move(inner)) {}
types::DeviceType Q5P45Device::Type() const {
  return std::string(dt::kQ5CircleDeviceP45);
}
bool Q5P45Device::Compare(const types::Device& other) const {
  return SameModelAndEquipment(*this, other);
}
types::DevicePtr Q5P45Device::Copy() const {
  return std::make_shared<Q5P45Device>(CopyP15(Common()));
}
Result<types::DevicesList> Q5P45Device::UploadSubDevices(const types::Device*) {
  return types::DevicesList{};
}

// Remote-controlled devices

std::vector<types::SupportedCommand> RemoteControlDevice::ListCommands() const {
  return q5::ListOf(q5::kRemoteControlCommands);
}

Status RemoteControlDevice::MakeAction(std::string_view name) {
  // If no parameter record was set, this is the empty record, so the command goes out with
  // whatever circle id and device number that record holds.
  DeviceParams p = inner_->CircleDeviceParams();
  // The index is always 0. The model string comes from the subclass, so T11 and T12 send the same
  // model string and N24 sends its own.
  return q5::SendKindCommand(q5::kRemoteControlCommands, name, Fields(),
                             q5::CommandTarget{.Connector = inner_->GetConnectorParams(),
                                               .CircleID = p.Q5CircleID,
                                               .DeviceNumber = p.Q5DeviceID,
                                               .Index = 0,
                                               .Model = CommandModel()});
}

Q5T11Device::Q5T11Device() : Q5T11Device(std::make_shared<CommonCircleDevice>()) {}
Q5T11Device::Q5T11Device(std::shared_ptr<CommonCircleDevice> inner)
    : RemoteControlDevice(std::move(inner)) {}
types::DeviceType Q5T11Device::Type() const {
  return std::string(dt::kQ5CircleDeviceT11);
}
bool Q5T11Device::Compare(const types::Device& other) const {
  return SameModelAndEquipment(*this, other);
}
types::DevicePtr Q5T11Device::Copy() const {
  return std::make_shared<Q5T11Device>(inner_->CopyCommon());
}
Result<types::DevicesList> Q5T11Device::UploadSubDevices(const types::Device* main_device) {
  // Only the port keyed 0 is built. It becomes a T11 port or a common port depending on the
  // device's model string, as PortSelection describes.
  return inner_->BuildPorts(main_device, PortSelection::kT11);
}
// The T11 takes the T12's model string in commands.
std::string_view Q5T11Device::CommandModel() const {
  return models::kT12;
}

Q5T12Device::Q5T12Device() : Q5T12Device(std::make_shared<CommonCircleDevice>()) {}
Q5T12Device::Q5T12Device(std::shared_ptr<CommonCircleDevice> inner)
    : RemoteControlDevice(std::move(inner)) {}
types::DeviceType Q5T12Device::Type() const {
  return std::string(dt::kQ5CircleDeviceT12);
}
bool Q5T12Device::Compare(const types::Device& other) const {
  return SameModelAndEquipment(*this, other);
}
types::DevicePtr Q5T12Device::Copy() const {
  return std::make_shared<Q5T12Device>(inner_->CopyCommon());
}
std::string_view Q5T12Device::CommandModel() const {
  return models::kT12;
}

Q5N24Device::Q5N24Device() : Q5N24Device(std::make_shared<CommonCircleDevice>()) {}
Q5N24Device::Q5N24Device(std::shared_ptr<CommonCircleDevice> inner)
    : RemoteControlDevice(std::move(inner)) {}
types::DeviceType Q5N24Device::Type() const {
  return std::string(dt::kQ5CircleDeviceN24);
}
bool Q5N24Device::Compare(const types::Device& other) const {
  return SameModelAndEquipment(*this, other);
}
types::DevicePtr Q5N24Device::Copy() const {
  return std::make_shared<Q5N24Device>(inner_->CopyCommon());
}
std::string_view Q5N24Device::CommandModel() const {
  return models::kN24;
}

// The match is on the exact model string. Each P25, P35 and P45 device gets a new P15 layer
// between itself and `common`.
std::shared_ptr<Q5CircleDevice> NewCircleDeviceForModel(
    std::string_view model, std::shared_ptr<CommonCircleDevice> common) {
  if (model == models::kGX) return std::make_shared<Q5GXDevice>(std::move(common));
  if (model == models::kP15) return std::make_shared<Q5P15Device>(std::move(common));
  if (model == models::kP25) {
    return std::make_shared<Q5P25Device>(std::make_shared<Q5P15Device>(std::move(common)));
  }
  if (model == models::kP35) {
    return std::make_shared<Q5P35Device>(std::make_shared<Q5P15Device>(std::move(common)));
  }
  if (model == models::kP45) {
    return std::make_shared<Q5P45Device>(std::make_shared<Q5P15Device>(std::move(common)));
  }
  if (model == models::kT11) return std::make_shared<Q5T11Device>(std::move(common));
  if (model == models::kT12) return std::make_shared<Q5T12Device>(std::move(common));
  if (model == models::kN24) return std::make_shared<Q5N24Device>(std::move(common));
  // For an unknown model the common device itself is returned, so the caller gets the common kind
  // and not a wrapper.
  return common;
}

}  // namespace norvane::devices::q5circledevice
