#pragma once

#include <memory>
#include <string_view>
#include <type_traits>
#include <typeinfo>

#include "devices/q5/circle_device/circle_device.hpp"
#include "devices/q5/controller/delegating_device.hpp"

/// The eight circle-device models. Each holds a common circle device (P25, P35 and P45 hold a
/// P15 device that holds it) and redefines its type word, Compare (same model kind only), Copy
/// (a copy of the same model), and where the model differs its port building and commands.
namespace norvane::devices::q5circledevice {

/// The common kind, named apart: inside the kinds "Device" is the interface they implement.
using CommonCircleDevice = Device;

/// A model kind over `Inner`, which is the common kind or a model kind over it.
template <class Inner>
class CircleDeviceModel : public q5::DelegatingDevice<Q5CircleDevice, Inner> {
 public:
  using q5::DelegatingDevice<Q5CircleDevice, Inner>::DelegatingDevice;

  Result<types::StateMap> ParseDeviceBySchema(const q5::model::CircleDevice& device) override {
    return this->inner_->ParseDeviceBySchema(device);
  }
  /// The common kind at the bottom of the chain.
  const std::shared_ptr<CommonCircleDevice>& Common() const {
    if constexpr (std::is_same_v<Inner, CommonCircleDevice>) {
      return this->inner_;
    } else {
      return this->inner_->Common();
    }
  }

 protected:
  bool SameModelAndEquipment(const types::Device& self, const types::Device& other) const {
    return typeid(other) == typeid(self) && Common()->SameEquipment(other);
  }
};

class Q5GXDevice : public CircleDeviceModel<CommonCircleDevice> {
 public:
  Q5GXDevice();
  explicit Q5GXDevice(std::shared_ptr<CommonCircleDevice> inner);
  types::DeviceType Type() const override;
  bool Compare(const types::Device& other) const override;
  types::DevicePtr Copy() const override;
};

/// A P15 device: it accepts sub-devices but builds none.
class Q5P15Device : public CircleDeviceModel<CommonCircleDevice> {
 public:
  Q5P15Device();
  explicit Q5P15Device(std::shared_ptr<CommonCircleDevice> inner);
  types::DeviceType Type() const override;
  bool Compare(const types::Device& other) const override;
  types::DevicePtr Copy() const override;
  /// An empty list, without reading the scheme.
  Result<types::DevicesList> UploadSubDevices(const types::Device* main_device) override;
};

/// P25, P35 and P45: P15 devices under their own type words.
class Q5P25Device : public CircleDeviceModel<Q5P15Device> {
 public:
  Q5P25Device();
  explicit Q5P25Device(std::shared_ptr<Q5P15Device> inner);
  types::DeviceType Type() const override;
  bool Compare(const types::Device& other) const override;
  types::DevicePtr Copy() const override;
  Result<types::DevicesList> UploadSubDevices(const types::Device* main_device) override;
};

class Q5P35Device : public CircleDeviceModel<Q5P15Device> {
 public:
  Q5P35Device();
  explicit Q5P35Device(std::shared_ptr<Q5P15Device> inner);
  types::DeviceType Type() const override;
  bool Compare(const types::Device& other) const override;
  types::DevicePtr Copy() const override;
  Result<types::DevicesList> UploadSubDevices(const types::Device* main_device) override;
};

class Q5P45Device : public CircleDeviceModel<Q5P15Device> {
 public:
  Q5P45Device();
  explicit Q5P45Device(std::shared_ptr<Q5P15Device> inner);
  types::DeviceType Type() const override;
  bool Compare(const types::Device& other) const override;
  types::DevicePtr Copy() const override;
  Result<types::DevicesList> UploadSubDevices(const types::Device* main_device) override;
};

/// The remote-controlled devices T11, T12 and N24.
class RemoteControlDevice : public CircleDeviceModel<CommonCircleDevice>,
                            public types::ActionDevice {
 public:
  using CircleDeviceModel::CircleDeviceModel;
  std::vector<types::SupportedCommand> ListCommands() const override;
  /// Sends "RemoteControl" with index 0 to this device.
  Status MakeAction(std::string_view name) override;

 protected:
  virtual std::string_view CommandModel() const = 0;
};

/// A T11 device: only its port keyed 0 becomes a sub-device.
class Q5T11Device : public RemoteControlDevice {
 public:
  Q5T11Device();
  explicit Q5T11Device(std::shared_ptr<CommonCircleDevice> inner);
  types::DeviceType Type() const override;
  bool Compare(const types::Device& other) const override;
  types::DevicePtr Copy() const override;
  Result<types::DevicesList> UploadSubDevices(const types::Device* main_device) override;

 protected:
  std::string_view CommandModel() const override;
};

class Q5T12Device : public RemoteControlDevice {
 public:
  Q5T12Device();
  explicit Q5T12Device(std::shared_ptr<CommonCircleDevice> inner);
  types::DeviceType Type() const override;
  bool Compare(const types::Device& other) const override;
  types::DevicePtr Copy() const override;

 protected:
  std::string_view CommandModel() const override;
};

class Q5N24Device : public RemoteControlDevice {
 public:
  Q5N24Device();
  explicit Q5N24Device(std::shared_ptr<CommonCircleDevice> inner);
  types::DeviceType Type() const override;
  bool Compare(const types::Device& other) const override;
  types::DevicePtr Copy() const override;

 protected:
  std::string_view CommandModel() const override;
};

/// The circle-device kind for a scheme device of model `model` ("Velmar-GX" ...; any other
/// text: the common kind), over `common`.
std::shared_ptr<Q5CircleDevice> NewCircleDeviceForModel(std::string_view model,
                                                        std::shared_ptr<CommonCircleDevice> common);

}  // namespace norvane::devices::q5circledevice
