/*
 * Implements a test Device whose only parameter is an address string, keeping all shared record
 * data in a BaseDevice it owns. Most overrides forward to that record. Compare, Params, SetParams
 * and ParamsToJson work on the address, while sub-device state polling and sub-device upload
 * return a "not supported" failure. WithSubs builds one with a given sub-device list attached.
 */
#pragma once

#include <boost/json.hpp>
#include <memory>
#include <string>

#include "types/devices/device.hpp"

namespace norvane::types::testing {

/// A minimal device kind with one parameter ("addr"). The domain model is tested on its own,
/// without the driver kinds built on top of it, so this stands in for them.
class StubDevice final : public Device {
 public:
  // The type is always "stub", and the address defaults to empty, which is how WithSubs leaves it.
  explicit StubDevice(int64_t id, std::string addr = "") : addr_(std::move(addr)) {
    base_.ID = id;
    base_.Type = "stub";
  }

  static std::shared_ptr<StubDevice> WithSubs(int64_t id, DevicesList subs) {
    auto d = std::make_shared<StubDevice>(id);
    d->base_.SubDevices = std::move(subs);
    return d;
  }

  // Equal only to another StubDevice with the same address; ids and the base record are not
  // compared.
  bool Compare(const Device& other) const override {
    auto* o = dynamic_cast<const StubDevice*>(&other);
    return o != nullptr && o->addr_ == addr_;
  }
  // Copy-constructs a new shared object holding both the base record and the address.
  DevicePtr Copy() const override { return std::make_shared<StubDevice>(*this); }
  DeviceEventParameters DeviceEventConfiguration() const override {
    return {.DeviceType = base_.Type, .DeviceAddr = addr_};
  }
  int64_t DeviceID() const override { return base_.ID; }
  Status FetchStatus() override { return Ok(); }
  log::Fields Fields() const override { return base_.Fields(); }
  bool GetAlarmActive() const override { return base_.GetAlarmActive(); }
  BaseDevice& GetBaseDevice() override { return base_; }
  const BaseDevice& GetBaseDevice() const override { return base_; }
  ControlFlow GetDeviceControlFlow() const override {
    return ControlFlow(control_flows::kSelfSubdeviceControl);
  }
  std::string GetInternalAddrWithoutID() const override { return base_.GetInternalAddrWithoutID(); }
  State GetLastState() const override { return base_.GetLastState(); }
  SelfCheck GetStateBySelfControl() override { return {}; }
  Result<StateMap> GetStateBySubdeviceControl() override { return Fail("not supported"); }
  DevicesList GetSubDevices() const override { return base_.SubDevices; }
  void HideConfidentialData() override {}
  bool IsAlarmsDisabled() const override { return base_.IsAlarmsDisabled(); }
  bool IsInServiceMode() const override { return base_.IsInServiceMode(); }
  bool IsSubDevice() const override { return base_.IsSubDevice(); }
  // Returns the address as a std::string inside std::any, the form SetParams reads back.
  std::any Params() const override { return addr_; }
  void SetBaseDevice(BaseDevice record) override { base_ = std::move(record); }
  void SetLastState(State state) override { base_.SetLastState(std::move(state)); }
  // Accepts only a std::any holding std::string. Anything else leaves the address unchanged and
  // returns false.
  bool SetParams(const std::any& params) override {
    auto* addr = std::any_cast<std::string>(&params);
    if (addr == nullptr) return false;
    addr_ = *addr;
    return true;
  }
  Status SetParamsFromBytes(std::string_view) override { return Ok(); }
  void SetSubDevices(DevicesList list) override { base_.SubDevices = std::move(list); }
  bool SupportSubDevices() const override { return true; }
  DeviceType Type() const override { return base_.Type; }
  std::optional<InheritedParams> UpdateDeviceParams(
      const std::optional<InheritedParams>&) override {
    return std::nullopt;
  }
  Result<DevicesList> UploadSubDevices(const Device*) override { return Fail("not supported"); }
  // Writes the address under "addr" and always reports success.
  bool ParamsToJson(boost::json::object& out) const override {
    out["addr"] = addr_;
    return true;
  }

 private:
  BaseDevice base_;
  std::string addr_;
};

}  // namespace norvane::types::testing
