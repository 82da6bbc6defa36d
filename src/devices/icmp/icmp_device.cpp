/*
 * Checks an ICMP host's reachability and keeps its parameter record, which it parses from JSON and
 * writes back out. Both self-checks call PrepareProbe, which builds a pinger for the address from
 * the injected factory and fills in defaults, then hand the pinger's statistics to Outcome, which
 * maps packet loss to a state message and a check error. Copies share one parameter record, so the
 * retries default written back by a check is seen by every copy; that field is therefore read and
 * written atomically. Subdevice operations are not supported.
 */
#include "devices/icmp/icmp_device.hpp"

#include <atomic>
#include <boost/json.hpp>
#include <limits>

#include "types/devices/device_check_error.hpp"
#include "types/devices/errors.hpp"

namespace norvane::devices::icmp {

namespace json = boost::json;

namespace {

/// The check writes the retries default back while API threads may read the record.
int64_t LoadRetries(const DeviceParams& p) {
  // Pairs with the relaxed store in PrepareProbe, so a concurrent reader sees either the old or
  // the new count without a data race; only the value matters, not its ordering with other fields.
  return std::atomic_ref<int64_t>(const_cast<int64_t&>(p.RetriesCount))
      .load(std::memory_order_relaxed);
}

Status ReadInt(const json::object& o, std::string_view key, int64_t& out) {
  const json::value* v = o.if_contains(key);
  if (v == nullptr || v->is_null()) return Ok();
  if (v->is_int64()) {
    out = v->get_int64();
  } else if (v->is_uint64() &&
             v->get_uint64() <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
    out = static_cast<int64_t>(v->get_uint64());
  } else {
    return Fail("icmp params: \"" + std::string(key) + "\": expected an integer");
  }
  return Ok();
}

}  // namespace

// Uses the raw pinger; the second constructor lets another factory be supplied.
Device::Device() : Device(PingerFactory(&NewRawPinger)) {}

Device::Device(PingerFactory pinger_factory) : pinger_factory_(std::move(pinger_factory)) {
  base_.Type = types::DeviceType(types::device_types::kIcmp);
}

bool Device::Compare(const types::Device& other) const {
  const auto* icmp = dynamic_cast<const Device*>(&other);
  // A device without parameters equals nothing, not even itself.
  if (icmp == nullptr || !params_ || !icmp->params_) return false;
  return params_->Addr == icmp->params_->Addr;
}

types::DevicePtr Device::Copy() const {
  auto copy = std::make_shared<Device>(pinger_factory_);
  copy->base_ = base_.Copy();
  // The parameter record is shared, not duplicated, and the copy keeps the same pinger factory.
  copy->params_ = params_;
  return copy;
}

types::DeviceEventParameters Device::DeviceEventConfiguration() const {
  types::DeviceEventParameters out;
  out.DeviceType = base_.Type;
  if (params_) out.DeviceAddr = params_->Addr;
  return out;
}

int64_t Device::DeviceID() const {
  return base_.ID;
}

Status Device::FetchStatus() {
  return Ok();
}

log::Fields Device::Fields() const {
  log::Fields fields = base_.Fields();
  if (params_) fields.emplace_back("addr", params_->Addr);
  return fields;
}

bool Device::GetAlarmActive() const {
  return base_.GetAlarmActive();
}
types::BaseDevice& Device::GetBaseDevice() {
  return base_;
}
const types::BaseDevice& Device::GetBaseDevice() const {
  return base_;
}

types::ControlFlow Device::GetDeviceControlFlow() const {
  return types::ControlFlow(types::control_flows::kSelfSubdeviceControl);
}

std::string Device::GetInternalAddrWithoutID() const {
  return "unimplemented";
}
types::State Device::GetLastState() const {
  return base_.GetLastState();
}

Result<Device::Probe> Device::PrepareProbe() {
  // Without parameters the check fails before any pinger is built.
  if (!params_) return Fail(Error::Wrap("unable to init pinger", Error("no parameters")));
  auto pinger = pinger_factory_(params_->Addr);
  if (!pinger) return Fail(Error::Wrap("unable to init pinger", pinger.error()));

  int64_t count = LoadRetries(*params_);
  // Zero means unset: the default replaces it and is stored back into the shared record, so a
  // later ParamsToJson shows it. A negative count is not replaced here but becomes 0 below.
  if (count == 0) {
    count = kDefaultRetriesCount;
    std::atomic_ref<int64_t>(params_->RetriesCount).store(count, std::memory_order_relaxed);
  }
  Probe probe;
  probe.pinger = std::move(*pinger);
  // A zero interval or zero connection timeout likewise takes its default.
  probe.interval = params_->RetriesTimeout == Duration::zero() ? kDefaultRetriesTimeout
                                                               : params_->RetriesTimeout;
  probe.deadline =
      base_.ConnectionTimeout == Duration::zero() ? kDefaultDeadline : base_.ConnectionTimeout;
  // Keeps the count within int: 5000000000 becomes INT_MAX, -3 becomes 0.
  probe.count = static_cast<int>(std::clamp<int64_t>(count, 0, std::numeric_limits<int>::max()));
  return probe;
}

types::SelfCheck Device::Outcome(int64_t id, const Result<PingStats>& stats) {
  types::SelfCheck out;
  // A pinger failure yields only an error, with no state message.
  if (!stats) {
    out.error = Error::Wrap("unable to run pinger", stats.error());
    return out;
  }

  const double loss = stats->PacketLoss();
  types::StateMessage message{.DeviceID = id};
  // Exactly 0 gives Normal and exactly 100 gives Alarm with an unavailable error; any other value
  // gives Error with an unstable-connection error.
  if (loss == 0) {
    message.State = types::states::kNormal;
  } else if (loss == 100) {
    message.State = types::states::kAlarm;
    message.Code = "full_packets_loss";
    out.error = types::DeviceCheckError(std::string(types::check_error_types::kDeviceUnavailable),
                                        kErrDeviceUnavailable)
                    .AsError();
  } else {
    // Also the undefined figure of a run that could send nothing.
    message.State = types::states::kError;
    message.Code = "partial_packet_loss";
    out.error =
        types::DeviceCheckError(std::string(types::check_error_types::kIcmpUnstableConnection),
                                kErrUnstableConnection)
            .AsError();
  }
  out.message = std::move(message);
  return out;
}

types::SelfCheck Device::GetStateBySelfControl() {
  auto probe = PrepareProbe();
  if (!probe) return {std::nullopt, probe.error()};
  // Blocks the calling thread for the whole run.
  return Outcome(base_.ID, probe->pinger->Run(probe->count, probe->interval, probe->deadline));
}

void Device::StartSelfCheck(SelfCheckDone done) {
  auto probe = PrepareProbe();
  if (!probe) {
    // On a preparation failure `done` runs at once, on the caller's thread.
    done({std::nullopt, probe.error()});
    return;
  }
  probe->pinger->Start(probe->count, probe->interval, probe->deadline,
                       [id = base_.ID, done = std::move(done)](Result<PingStats> stats) {
                         done(Outcome(id, stats));
                       });
}

bool Device::ChecksWithoutBlocking() const {
  // A host name may need the resolver, which can block for seconds; such a host keeps a task
  // of its own rather than hold up a task shared by many.
  return params_ && ResolvedAddresses::Numeric(params_->Addr).has_value();
}

Result<types::StateMap> Device::GetStateBySubdeviceControl() {
  return Fail(types::kErrNotImplemented);
}

types::DevicesList Device::GetSubDevices() const {
  return {};
}
void Device::HideConfidentialData() {}
bool Device::IsAlarmsDisabled() const {
  return base_.IsAlarmsDisabled();
}
bool Device::IsInServiceMode() const {
  return base_.IsInServiceMode();
}
bool Device::IsSubDevice() const {
  return base_.IsSubDevice();
}

std::any Device::Params() const {
  // Otherwise returns the shared pointer, the first form SetParams accepts.
  if (!params_) return {};
  return params_;
}

void Device::SetBaseDevice(types::BaseDevice record) {
  base_ = std::move(record);
}
void Device::SetLastState(types::State state) {
  base_.SetLastState(std::move(state));
}

bool Device::SetParams(const std::any& params) {
  // A shared pointer is adopted as is, so the record stays shared with the caller; a null one is
  // refused and leaves the current record in place.
  if (const auto* shared = std::any_cast<std::shared_ptr<DeviceParams>>(&params)) {
    if (!*shared) return false;
    params_ = *shared;
    return true;
  }
  if (const auto* value = std::any_cast<DeviceParams>(&params)) {
    // A plain value is copied into a new record; any other type returns false and changes nothing.
    params_ = std::make_shared<DeviceParams>(*value);
    return true;
  }
  return false;
}

Status Device::SetParamsFromBytes(std::string_view text) {
  boost::system::error_code ec;
  json::value v = json::parse(json::string_view(text.data(), text.size()), ec);
  if (ec) return Fail("icmp params: " + ec.message());
  // The record is built aside and assigned only on success, so any failure keeps the previous
  // parameters; JSON null yields a record of defaults.
  auto record = std::make_shared<DeviceParams>();
  if (!v.is_null()) {
    if (!v.is_object()) return Fail("icmp params: expected a JSON object");
    const json::object& o = v.get_object();
    if (auto st = ReadInt(o, "retries_count", record->RetriesCount); !st) return st;
    int64_t timeout = 0;
    if (auto st = ReadInt(o, "timeout", timeout); !st) return st;
    // Taken as a count of Duration ticks, the unit ParamsToJson writes back with count(); 0 leaves
    // the timeout zero, which PrepareProbe turns into the default.
    record->RetriesTimeout = Duration(timeout);
    if (const json::value* addr = o.if_contains("addr"); addr && !addr->is_null()) {
      if (!addr->is_string()) return Fail("icmp params: \"addr\": expected a string");
      record->Addr = std::string(addr->get_string());
    }
  }
  params_ = std::move(record);
  return Ok();
}

void Device::SetSubDevices(types::DevicesList) {}
bool Device::SupportSubDevices() const {
  return false;
}
types::DeviceType Device::Type() const {
  return types::DeviceType(types::device_types::kIcmp);
}

std::optional<types::InheritedParams> Device::UpdateDeviceParams(
    const std::optional<types::InheritedParams>&) {
  return std::nullopt;
}

Result<types::DevicesList> Device::UploadSubDevices(const types::Device*) {
  return Fail(types::kErrNotImplemented);
}

bool Device::ParamsToJson(json::object& out) const {
  if (!params_) return false;
  // Writes all three keys in the form SetParamsFromBytes reads, so the output parses back to the
  // same values.
  out["retries_count"] = LoadRetries(*params_);
  out["timeout"] = params_->RetriesTimeout.count();
  out["addr"] = params_->Addr;
  return true;
}

// Returns the shared record itself; changes made through it affect this device and its copies.
std::shared_ptr<DeviceParams> Device::IcmpParams() const {
  return params_;
}

}  // namespace norvane::devices::icmp
