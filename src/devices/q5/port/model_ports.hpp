#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "devices/q5/controller/delegating_device.hpp"
#include "devices/q5/port/port_device.hpp"
#include "types/devices/device.hpp"

/// The five port models over the common port kind. Each redefines its type word, Compare (same
/// model kind only), Copy (a copy of the same model), and where it has them its status refresh
/// and commands.
namespace norvane::devices::q5deviceport {

/// The common kind, named apart: inside the kinds "Device" is the interface they implement.
using CommonPort = Device;

/// What "channel_configuration" means for a GX port's channel ("gx_device_type").
std::string GXDeviceTypeByConfiguration(int64_t configuration);
/// "q5_status" of T11 and T12 ports by "channel_configuration".
std::string TStatusByConfiguration(int64_t configuration);
/// "q5_status" of N24 ports by "channel_configuration".
std::string N24StatusByConfiguration(int64_t configuration);

/// A model kind holding a common port.
class PortModel : public q5::DelegatingDevice<Q5DevicePort, CommonPort> {
 public:
  using DelegatingDevice::DelegatingDevice;
  types::StateMessage ParsePortBySchema(const q5::model::Port& port) const override {
    return inner_->ParsePortBySchema(port);
  }
};

/// A GX port ("q5_gx_port"): a relay or input channel switched by the relay commands.
class Q5GXPort : public PortModel, public types::ActionDevice {
 public:
  Q5GXPort();
  explicit Q5GXPort(std::shared_ptr<CommonPort> inner, std::string gx_device_type = {});

  types::DeviceType Type() const override;
  bool Compare(const types::Device& other) const override;
  types::DevicePtr Copy() const override;
  /// Sets "gx_device_type" and "q5_status" when the last scheme read has the port and its
  /// options entry; never fails and sends no request.
  Status FetchStatus() override;
  std::vector<types::SupportedCommand> ListCommands() const override;
  /// Sends the relay command with index PortID + 1.
  Status MakeAction(std::string_view name) override;

  /// The use of the port's channel; shown beside the parameters, never stored.
  std::string GXDeviceType() const { return gx_device_type_.GetOrEmpty(); }
  void DisplayToJson(boost::json::object& out) const override;

 private:
  q5::GuardedParams<std::string> gx_device_type_;
};

/// A P15 port ("q5_p15_port").
class Q5P15Port : public PortModel {
 public:
  Q5P15Port();
  explicit Q5P15Port(std::shared_ptr<CommonPort> inner);

  types::DeviceType Type() const override;
  bool Compare(const types::Device& other) const override;
  types::DevicePtr Copy() const override;
  /// "q5_status" from the port's "signals" when the last scheme read has it, and
  /// "exists_in_schema"; never fails and sends no request.
  Status FetchStatus() override;
};

/// The remote-controlled ports: T11 and T12 (model string "Velmar-T12") and N24.
class RemoteControlPort : public PortModel, public types::ActionDevice {
 public:
  using PortModel::PortModel;
  /// "q5_status" from the channel configuration when the last scheme read has the port's
  /// options entry; never fails and sends no request.
  Status FetchStatus() override;
  std::vector<types::SupportedCommand> ListCommands() const override;
  /// Sends "RemoteControl" with index PortID.
  Status MakeAction(std::string_view name) override;

 protected:
  virtual std::string StatusByConfiguration(int64_t configuration) const = 0;
  virtual std::string_view CommandModel() const = 0;
};

class Q5T11Port : public RemoteControlPort {
 public:
  Q5T11Port();
  explicit Q5T11Port(std::shared_ptr<CommonPort> inner);
  types::DeviceType Type() const override;
  bool Compare(const types::Device& other) const override;
  types::DevicePtr Copy() const override;

 protected:
  std::string StatusByConfiguration(int64_t configuration) const override;
  std::string_view CommandModel() const override;
};

class Q5T12Port : public RemoteControlPort {
 public:
  Q5T12Port();
  explicit Q5T12Port(std::shared_ptr<CommonPort> inner);
  types::DeviceType Type() const override;
  bool Compare(const types::Device& other) const override;
  types::DevicePtr Copy() const override;

 protected:
  std::string StatusByConfiguration(int64_t configuration) const override;
  std::string_view CommandModel() const override;
};

class Q5N24Port : public RemoteControlPort {
 public:
  Q5N24Port();
  explicit Q5N24Port(std::shared_ptr<CommonPort> inner);
  types::DeviceType Type() const override;
  bool Compare(const types::Device& other) const override;
  types::DevicePtr Copy() const override;

 protected:
  std::string StatusByConfiguration(int64_t configuration) const override;
  std::string_view CommandModel() const override;
};

/// The port kind for a device of model `model` ("Velmar-GX" ... ; any other text: the common
/// port), over `inner`.
std::shared_ptr<Q5DevicePort> NewPortForModel(std::string_view model,
                                              std::shared_ptr<CommonPort> inner);

}  // namespace norvane::devices::q5deviceport
