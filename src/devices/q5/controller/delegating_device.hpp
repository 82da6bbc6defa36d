/*
 * Forwards every device operation to a held inner object, so a model kind can reuse another kind's
 * behavior and redefine only what differs. The wrapper keeps no state of its own: the common
 * record, parameters, sub-devices and last state all live in the inner object, and changes made
 * through either interface land there.
 */
#pragma once

#include <memory>
#include <utility>

#include "types/devices/device.hpp"

namespace norvane::devices::q5 {

/// A model kind over another kind: it holds the inner kind (and through it the one common
/// record and parameter record) and answers every operation it does not redefine by handing it
/// to the inner object. `Iface` is the family's interface, `Inner` the held kind.
template <class Iface, class Inner>
class DelegatingDevice : public Iface {
 public:
  // Every forwarded call dereferences the held pointer, so a wrapper works only around a non-null
  // inner object.
  explicit DelegatingDevice(std::shared_ptr<Inner> inner) : inner_(std::move(inner)) {}

  const std::shared_ptr<Inner>& InnerDevice() const { return inner_; }

  bool Compare(const types::Device& other) const override { return inner_->Compare(other); }
  // Returns the inner object's copy as it is, so the result is of the inner kind and not wrapped
  // again.
  types::DevicePtr Copy() const override { return inner_->Copy(); }
  types::DeviceEventParameters DeviceEventConfiguration() const override {
    return inner_->DeviceEventConfiguration();
  }
  int64_t DeviceID() const override { return inner_->DeviceID(); }
  Status FetchStatus() override { return inner_->FetchStatus(); }
  log::Fields Fields() const override { return inner_->Fields(); }
  bool GetAlarmActive() const override { return inner_->GetAlarmActive(); }
  types::BaseDevice& GetBaseDevice() override { return inner_->GetBaseDevice(); }
  // std::as_const selects the inner object's const overload, so a const call never reaches its
  // mutable accessor.
  const types::BaseDevice& GetBaseDevice() const override {
    return std::as_const(*inner_).GetBaseDevice();
  }
  types::ControlFlow GetDeviceControlFlow() const override {
    return inner_->GetDeviceControlFlow();
  }
  std::string GetInternalAddrWithoutID() const override {
    return inner_->GetInternalAddrWithoutID();
  }
  types::State GetLastState() const override { return inner_->GetLastState(); }
  types::SelfCheck GetStateBySelfControl() override { return inner_->GetStateBySelfControl(); }
  Result<types::StateMap> GetStateBySubdeviceControl() override {
    return inner_->GetStateBySubdeviceControl();
  }
  types::DevicesList GetSubDevices() const override { return inner_->GetSubDevices(); }
  void HideConfidentialData() override { inner_->HideConfidentialData(); }
  bool IsAlarmsDisabled() const override { return inner_->IsAlarmsDisabled(); }
  bool IsInServiceMode() const override { return inner_->IsInServiceMode(); }
  bool IsSubDevice() const override { return inner_->IsSubDevice(); }
  std::any Params() const override { return inner_->Params(); }
  void SetBaseDevice(types::BaseDevice record) override {
    inner_->SetBaseDevice(std::move(record));
  }
  void SetLastState(types::State state) override { inner_->SetLastState(std::move(state)); }
  bool SetParams(const std::any& params) override { return inner_->SetParams(params); }
  Status SetParamsFromBytes(std::string_view json) override {
    return inner_->SetParamsFromBytes(json);
  }
  void SetSubDevices(types::DevicesList list) override { inner_->SetSubDevices(std::move(list)); }
  bool SupportSubDevices() const override { return inner_->SupportSubDevices(); }
  // Reports the inner kind's type, so a wrapper carries the same type word unless a derived kind
  // overrides this.
  types::DeviceType Type() const override { return inner_->Type(); }
  std::optional<types::InheritedParams> UpdateDeviceParams(
      const std::optional<types::InheritedParams>& inherited) override {
    return inner_->UpdateDeviceParams(inherited);
  }
  Result<types::DevicesList> UploadSubDevices(const types::Device* main_device) override {
    return inner_->UploadSubDevices(main_device);
  }
  bool ParamsToJson(boost::json::object& out) const override { return inner_->ParamsToJson(out); }

 protected:
  // Protected so a derived kind can reach the inner object when it redefines an operation and
  // still hand the rest to it.
  std::shared_ptr<Inner> inner_;
};

}  // namespace norvane::devices::q5
