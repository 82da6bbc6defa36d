/*
 * Maps every stored device type word to a maker that builds a fresh, default-constructed device of
 * the matching class. NewDeviceByType looks the word up and calls its maker, or returns nullptr
 * when the word is absent from the table.
 */
#include "devices/factory.hpp"

#include <functional>
#include <memory>
#include <unordered_map>

#include "devices/icmp/icmp_device.hpp"
#include "devices/q5/circle/circle.hpp"
#include "devices/q5/circle_device/model_devices.hpp"
#include "devices/q5/controller/velmar_q5.hpp"
#include "devices/q5/port/model_ports.hpp"

namespace norvane::devices {

namespace {

namespace dt = types::device_types;
namespace cd = q5circledevice;
namespace port = q5deviceport;

using Maker = std::function<types::DevicePtr()>;

// Each call yields a capture-free lambda that builds a new shared Kind on every invocation, so two
// lookups of one word never share an instance.
template <class Kind>
Maker Make() {
  return [] { return std::make_shared<Kind>(); };
}

/// The vocabulary of device kinds: every type word the system stores and accepts.
const std::unordered_map<std::string_view, Maker>& Kinds() {
  // Built once on first call under the language's thread-safe static initialization, and never
  // freed, so lookups stay valid even from code run during static destruction.
  static const auto* kinds = new std::unordered_map<std::string_view, Maker>{
      {dt::kQ5, Make<q5::VelmarQ5>()},
      {dt::kIcmp, Make<icmp::Device>()},
      {dt::kQ5Circle, Make<q5circle::Device>()},
      {dt::kQ5CircleDevice, Make<cd::Device>()},
      {dt::kQ5CircleDeviceGx, Make<cd::Q5GXDevice>()},
      {dt::kQ5CircleDeviceP15, Make<cd::Q5P15Device>()},
      {dt::kQ5CircleDeviceP25, Make<cd::Q5P25Device>()},
      {dt::kQ5CircleDeviceP35, Make<cd::Q5P35Device>()},
      {dt::kQ5CircleDeviceP45, Make<cd::Q5P45Device>()},
      {dt::kQ5CircleDeviceT11, Make<cd::Q5T11Device>()},
      {dt::kQ5CircleDeviceT12, Make<cd::Q5T12Device>()},
      {dt::kQ5CircleDeviceN24, Make<cd::Q5N24Device>()},
      {dt::kQ5DevicePort, Make<port::Device>()},
      {dt::kQ5GxPort, Make<port::Q5GXPort>()},
      {dt::kQ5P15Port, Make<port::Q5P15Port>()},
      {dt::kQ5T11Port, Make<port::Q5T11Port>()},
      {dt::kQ5T12Port, Make<port::Q5T12Port>()},
      {dt::kQ5N24Port, Make<port::Q5N24Port>()},
  };
  return *kinds;
}

}  // namespace

types::DevicePtr NewDeviceByType(std::string_view type) {
  // Lookup is an exact byte match on the word, so a word that differs only in case is not found.
  auto it = Kinds().find(type);
  if (it == Kinds().end()) return nullptr;
  // The maker runs per call; the caller owns the only reference to the new device.
  return it->second();
}

}  // namespace norvane::devices
