/*
 * An in-memory storage and fake device kinds for the processor tests. FakeStorage keeps device
 * specs, segments, commands and written events in vectors behind one recursive mutex. Every device
 * read builds fresh device objects from the specs, and all objects built for one id share that
 * device's Behaviour, so a test scripts a device's answers and reads back its actions in one
 * place. Writes change the specs that later reads are built from. Enter counts each counted
 * operation and answers failures set with FailOn, and Gate lets a test hold device checks at a
 * chosen point.
 */
#include "processors/fakes.hpp"

#include <algorithm>

namespace norvane::processors::testing {
namespace {

// Answered by every operation the processors don't call, so reaching one gives an error rather
// than an empty result.
const Error kErrUnused{"not used by the processors"};

// Plans storage whose operations all fail with kErrUnused; FakeStorage owns one so that
// PlansStorage() can return a reference.
class UnusedPlans final : public storage::PlansStorage {
 public:
  Result<std::optional<types::Plan>> GetPlan(int64_t) override { return Fail(kErrUnused); }
  Result<std::vector<types::Plan>> GetPlans() override { return Fail(kErrUnused); }
  Result<std::vector<types::PlanObject>> GetPlanObjects(int64_t) override {
    return Fail(kErrUnused);
  }
  Status PutPlan(types::Plan&) override { return Fail(kErrUnused); }
  Status PutPlanObject(types::PlanObject&, int64_t) override { return Fail(kErrUnused); }
  Status SetPlanBackgroundImage(int64_t, const types::Background&) override {
    return Fail(kErrUnused);
  }
  Status RemovePlan(int64_t) override { return Fail(kErrUnused); }
  Status RemovePlanObjectByID(int64_t) override { return Fail(kErrUnused); }
  Status RemovePlanObjectsByObjectIDAndType(std::string_view, int64_t) override {
    return Fail(kErrUnused);
  }
  Status RemovePlanObjectsByPlanID(int64_t) override { return Fail(kErrUnused); }
};

// Users storage whose operations all fail with kErrUnused, owned the same way as the plans
// storage.
class UnusedUsers final : public storage::UsersStorage {
 public:
  Status AddUser(const types::User&) override { return Fail(kErrUnused); }
  Status UpdateUser(const types::User&) override { return Fail(kErrUnused); }
  Result<std::optional<types::User>> GetUserByID(std::string_view) override {
    return Fail(kErrUnused);
  }
  Result<std::optional<types::User>> GetUserByName(std::string_view) override {
    return Fail(kErrUnused);
  }
  Result<std::vector<types::User>> GetUsers() override { return Fail(kErrUnused); }
  Status DeleteUser(std::string_view) override { return Fail(kErrUnused); }
  Status DeleteAllowedDevices(std::string_view, const storage::IDs&) override {
    return Fail(kErrUnused);
  }
  Status DeleteAllowedSegments(std::string_view, const storage::IDs&) override {
    return Fail(kErrUnused);
  }
};

}  // namespace

// Defined here so the header only declares it; because FakeStorage holds it through a unique_ptr,
// the destructor must be defined in this file, where the type is complete.
struct FakeStorage::Unused {
  UnusedPlans plans;
  UnusedUsers users;
};

// The arrival is counted before waiting, so Arrived() includes callers still blocked here. A
// permit is used up only while the gate is closed: after Permit(2), two of three callers pass and
// the third waits for another permit or Open().
void Gate::Pass() {
  std::unique_lock lock(mutex_);
  ++arrived_;
  cv_.notify_all();
  cv_.wait(lock, [&] { return open_ || permits_ > 0; });
  if (!open_) --permits_;
}

// Permits add up, so permits granted before anyone arrives are used by later callers.
void Gate::Permit(int count) {
  std::lock_guard lock(mutex_);
  permits_ += count;
  cv_.notify_all();
}

// The gate never closes again; later callers pass at once and leftover permits stay unused.
void Gate::Open() {
  std::lock_guard lock(mutex_);
  open_ = true;
  cv_.notify_all();
}

int Gate::Arrived() const {
  std::lock_guard lock(mutex_);
  return arrived_;
}

void Behaviour::SetSelf(types::SelfCheck check) {
  std::lock_guard lock(mutex);
  self = std::move(check);
}

void Behaviour::SetReport(Result<types::StateMap> r) {
  std::lock_guard lock(mutex);
  report = std::move(r);
}

std::vector<std::string> Behaviour::Actions() {
  std::lock_guard lock(mutex);
  return actions;
}

size_t Behaviour::Started() {
  std::lock_guard lock(mutex);
  return started.size();
}

// Pending callbacks are swapped out under the lock and called after it is released, so a callback
// that starts another check can lock the mutex again. A check started during answering lands in
// the fresh list and waits for the next Answer().
bool Behaviour::Answer() {
  std::vector<types::Device::SelfCheckDone> waiting;
  types::SelfCheck check;
  {
    std::lock_guard lock(mutex);
    waiting.swap(started);
    check = self;
  }
  for (auto& done : waiting) done(check);
  return !waiting.empty();
}

FakeDevice::FakeDevice(types::BaseDevice base, types::ControlFlow flow,
                       std::shared_ptr<Behaviour> b)
    : base_(std::move(base)), flow_(std::move(flow)), behaviour_(std::move(b)) {}

// Devices match by id alone, whatever their state or other fields.
bool FakeDevice::Compare(const Device& other) const {
  return other.DeviceID() == base_.ID;
}

// The copy shares the same Behaviour pointer, so the original and the copy give the same answers
// and record actions in one list.
types::DevicePtr FakeDevice::Copy() const {
  return std::make_shared<FakeDevice>(*this);
}

// The address comes from the id: device 2 gets "addr-2".
types::DeviceEventParameters FakeDevice::DeviceEventConfiguration() const {
  return {.DeviceType = base_.Type, .DeviceAddr = "addr-" + std::to_string(base_.ID)};
}

// The gate is read under the behaviour's mutex but passed after releasing it, so a check blocked
// at the gate doesn't stop the test from setting the report, self-check or gate.
void FakeDevice::Wait() {
  ++behaviour_->checks;
  std::shared_ptr<Gate> gate;
  {
    std::lock_guard lock(behaviour_->mutex);
    gate = behaviour_->gate;
  }
  if (gate) gate->Pass();
}

// The message's id is overwritten with this device's id, so a result set through SetSelf reports
// this device whatever id it carried.
types::SelfCheck FakeDevice::GetStateBySelfControl() {
  Wait();
  std::lock_guard lock(behaviour_->mutex);
  types::SelfCheck check = behaviour_->self;
  if (check.message) check.message->DeviceID = base_.ID;
  return check;
}

// Without without_blocking the base class handles the check. Otherwise the check is counted and
// its callback queued, stamped with this device's id, and it stays pending until the test calls
// Answer().
void FakeDevice::StartSelfCheck(SelfCheckDone done) {
  if (!behaviour_->without_blocking) {
    types::Device::StartSelfCheck(std::move(done));
    return;
  }
  ++behaviour_->checks;
  const int64_t id = base_.ID;
  std::lock_guard lock(behaviour_->mutex);
  behaviour_->started.push_back([id, done = std::move(done)](types::SelfCheck check) {
    if (check.message) check.message->DeviceID = id;
    done(std::move(check));
  });
}

// Answers whatever SetReport last set, after passing the gate if one is set.
Result<types::StateMap> FakeDevice::GetStateBySubdeviceControl() {
  Wait();
  std::lock_guard lock(behaviour_->mutex);
  return behaviour_->report;
}

types::DevicePtr FakeActionDevice::Copy() const {
  return std::make_shared<FakeActionDevice>(*this);
}

std::vector<types::SupportedCommand> FakeActionDevice::ListCommands() const {
  return {{"relay_on", "Relay on", ""}};
}

// Records the action name and answers action_result, which stays at its default until a test
// changes it.
Status FakeActionDevice::MakeAction(std::string_view name) {
  // The real kinds read the device's record to address and log the command.
  const log::Fields fields = Fields();
  Wait();
  std::lock_guard lock(behaviour_->mutex);
  behaviour_->actions.emplace_back(name);
  return behaviour_->action_result;
}

// The unused plans and users storages live as long as the fake.
FakeStorage::FakeStorage() : unused_(std::make_unique<Unused>()) {}
FakeStorage::~FakeStorage() = default;

storage::PlansStorage& FakeStorage::PlansStorage() {
  return unused_->plans;
}
storage::UsersStorage& FakeStorage::UsersStorage() {
  return unused_->users;
}

// A new device answers self-checks with a normal "ok" message until SetSelf changes it. A repeated
// id isn't rejected: reads then use the first record with that id, while SetState and
// UpdateDeviceState change all of them.
std::shared_ptr<Behaviour> FakeStorage::AddDevice(const DeviceSpec& spec) {
  std::lock_guard lock(mutex_);
  auto behaviour = std::make_shared<Behaviour>();
  behaviour->self.message = types::StateMessage{spec.id, types::states::kNormal, "", "ok"};
  devices_.push_back({spec, behaviour});
  return behaviour;
}

// Test-side setup: unlike UpdateDeviceState it is neither counted nor subject to injected
// failures.
void FakeStorage::SetState(int64_t id, types::State state, bool alarm) {
  std::lock_guard lock(mutex_);
  for (auto& r : devices_) {
    if (r.spec.id == id) {
      r.spec.state = std::move(state);
      r.spec.alarm = alarm;
    }
  }
}

// An id never added gives an empty state.
types::State FakeStorage::StateOf(int64_t id) {
  std::lock_guard lock(mutex_);
  for (const auto& r : devices_) {
    if (r.spec.id == id) return r.spec.state;
  }
  return types::State("");
}

bool FakeStorage::AlarmOf(int64_t id) {
  std::lock_guard lock(mutex_);
  for (const auto& r : devices_) {
    if (r.spec.id == id) return r.spec.alarm;
  }
  return false;
}

std::string FakeStorage::DescriptionOf(int64_t id) {
  std::lock_guard lock(mutex_);
  for (const auto& r : devices_) {
    if (r.spec.id == id) return r.spec.state_description;
  }
  return "";
}

void FakeStorage::AddSegment(types::Segment segment) {
  std::lock_guard lock(mutex_);
  segments_.push_back(std::move(segment));
}

std::optional<types::Segment> FakeStorage::SegmentOf(int64_t id) {
  std::lock_guard lock(mutex_);
  for (const auto& s : segments_) {
    if (s.ID == id) return s;
  }
  return std::nullopt;
}

void FakeStorage::SetSegmentState(int64_t id, const types::SegmentState& state) {
  std::lock_guard lock(mutex_);
  for (auto& s : segments_) {
    if (s.ID == id) s.State = state;
  }
}

void FakeStorage::AddCommand(types::Command command) {
  std::lock_guard lock(mutex_);
  commands_.push_back(std::move(command));
}

// Replaces any earlier setting for the same operation; a count of 0 turns the failure off.
void FakeStorage::FailOn(const std::string& operation, const std::string& text, int times) {
  std::lock_guard lock(mutex_);
  failures_[operation] = {text, times};
}

int FakeStorage::Calls(const std::string& operation) {
  std::lock_guard lock(mutex_);
  return calls_[operation];
}

int FakeStorage::Reads(int64_t id) {
  std::lock_guard lock(mutex_);
  return reads_[id];
}

std::vector<std::shared_ptr<types::DeviceStateEvent>> FakeStorage::DeviceEvents() {
  std::lock_guard lock(mutex_);
  return device_events_;
}

std::vector<std::shared_ptr<types::SegmentEvent>> FakeStorage::SegmentEvents() {
  std::lock_guard lock(mutex_);
  return segment_events_;
}

// Calls are counted even when they fail. With FailOn("GetDevice", "x", 2), the first two calls
// fail, the third succeeds and the count stays at 0; a negative count is never decremented, so the
// failure repeats.
std::optional<Error> FakeStorage::Enter(const std::string& operation) {
  ++calls_[operation];
  auto it = failures_.find(operation);
  if (it == failures_.end() || it->second.second == 0) return std::nullopt;
  if (it->second.second > 0) --it->second.second;
  return Error(it->second.first);
}

// Builds a new object tree on every call, so no two reads share device objects. Subdevices are the
// records whose parent is this id, built recursively; a record naming itself as parent is skipped
// so it cannot recurse into itself. The actionable flag picks the kind.
types::DevicePtr FakeStorage::BuildLocked(int64_t id) const {
  auto record = std::find_if(devices_.begin(), devices_.end(),
                             [&](const Record& r) { return r.spec.id == id; });
  if (record == devices_.end()) return nullptr;
  const DeviceSpec& spec = record->spec;
  types::BaseDevice base;
  base.ID = spec.id;
  base.Description = "device " + std::to_string(spec.id);
  base.Type = "fake";
  base.LastState = spec.state;
  base.StateDescription = spec.state_description;
  base.AlarmActive = spec.alarm;
  base.ServiceMode = spec.service_mode;
  base.AlarmsDisabled = spec.alarms_disabled;
  base.ParentDeviceID = spec.parent;
  base.Controllable = spec.actionable;
  for (const auto& r : devices_) {
    if (r.spec.parent == id && r.spec.id != id) base.SubDevices.push_back(BuildLocked(r.spec.id));
  }
  if (spec.actionable) {
    return std::make_shared<FakeActionDevice>(std::move(base), spec.flow, record->behaviour);
  }
  return std::make_shared<FakeDevice>(std::move(base), spec.flow, record->behaviour);
}

// The read is counted before the failure check, so Reads() includes reads that failed. An unknown
// id is wrapped in kErrDeviceNotFound.
Result<types::DevicePtr> FakeStorage::GetDevice(int64_t id) {
  std::lock_guard lock(mutex_);
  ++reads_[id];
  if (auto err = Enter("GetDevice")) return Fail(*err);
  auto device = BuildLocked(id);
  if (!device) return Wrap("unable to get device", storage::kErrDeviceNotFound);
  return device;
}

// Only records with parent 0 are listed; the others appear inside their parents' trees.
Result<types::DevicesList> FakeStorage::GetDevices() {
  std::lock_guard lock(mutex_);
  if (auto err = Enter("GetDevices")) return Fail(*err);
  types::DevicesList list;
  for (const auto& r : devices_) {
    if (r.spec.parent == 0) list.push_back(BuildLocked(r.spec.id));
  }
  return list;
}

Result<types::DevicesList> FakeStorage::GetDevicesBySegment(int64_t) {
  return Fail(kErrUnused);
}

Result<types::DeviceStates> FakeStorage::GetDevicesStates() {
  std::lock_guard lock(mutex_);
  if (auto err = Enter("GetDevicesStates")) return Fail(*err);
  types::DeviceStates states;
  for (const auto& r : devices_) states[r.spec.id] = r.spec.state;
  return states;
}

Status FakeStorage::PutDevice(const types::DevicePtr&) {
  return Fail(kErrUnused);
}
Status FakeStorage::UpdateDeviceSchema(const types::DevicePtr&, const storage::IDs&) {
  return Fail(kErrUnused);
}

// The alarm flag is recomputed from the new state, so a write can clear an alarm as well as set
// it. An unknown id changes nothing and still succeeds.
Status FakeStorage::UpdateDeviceState(int64_t id, const types::State& state,
                                      std::string_view description) {
  std::lock_guard lock(mutex_);
  if (auto err = Enter("UpdateDeviceState")) return Fail(*err);
  for (auto& r : devices_) {
    if (r.spec.id != id) continue;
    r.spec.state = state;
    r.spec.state_description = description;
    r.spec.alarm = state.MustBeManuallySwitched();
  }
  return Ok();
}

Status FakeStorage::DeactivateAlarm(int64_t) {
  return Fail(kErrUnused);
}
Status FakeStorage::DeleteDevice(int64_t) {
  return Fail(kErrUnused);
}
Status FakeStorage::DeleteDevicesByIDs(const storage::IDs&) {
  return Fail(kErrUnused);
}
Result<bool> FakeStorage::DeviceExists(int64_t) {
  return Fail(kErrUnused);
}
Result<types::DevicePtr> FakeStorage::GetMainParentDeviceByChildID(int64_t) {
  return Fail(kErrUnused);
}

// The event is copied into a new shared object, which DeviceEvents() hands back.
Status FakeStorage::AddDeviceStateEvent(const types::DeviceStateEvent& event) {
  std::lock_guard lock(mutex_);
  if (auto err = Enter("AddDeviceStateEvent")) return Fail(*err);
  device_events_.push_back(std::make_shared<types::DeviceStateEvent>(event));
  return Ok();
}

Status FakeStorage::AddSegmentStateEvent(const types::SegmentEvent& event) {
  std::lock_guard lock(mutex_);
  if (auto err = Enter("AddSegmentStateEvent")) return Fail(*err);
  segment_events_.push_back(std::make_shared<types::SegmentEvent>(event));
  return Ok();
}

Result<storage::EventPtr> FakeStorage::GetEventByID(int64_t) {
  return Fail(kErrUnused);
}
Result<storage::EventsPage> FakeStorage::GetEventsByFilter(types::GetEventsRequest&) {
  return Fail(kErrUnused);
}
Result<storage::EventsList> FakeStorage::GetEventsByTypesAndTimeRange(
    int64_t, int64_t, const std::vector<std::string>&) {
  return Fail(kErrUnused);
}
Result<std::shared_ptr<const types::FilterValues>> FakeStorage::GetUniqueFilterValues() {
  return Fail(kErrUnused);
}
Status FakeStorage::RemoveEventByID(int64_t) {
  return Fail(kErrUnused);
}
Status FakeStorage::SetEventProcessed(int64_t) {
  return Fail(kErrUnused);
}

// An unknown id gives a successful empty pointer, unlike GetDevice, which answers an error.
Result<storage::SegmentPtr> FakeStorage::GetSegment(int64_t id) {
  std::lock_guard lock(mutex_);
  if (auto err = Enter("GetSegment")) return Fail(*err);
  for (const auto& s : segments_) {
    if (s.ID == id) return std::make_shared<types::Segment>(s);
  }
  return storage::SegmentPtr{};
}

Result<storage::SegmentsList> FakeStorage::GetSegments() {
  std::lock_guard lock(mutex_);
  if (auto err = Enter("GetSegments")) return Fail(*err);
  storage::SegmentsList list;
  for (const auto& s : segments_) list.push_back(std::make_shared<types::Segment>(s));
  return list;
}

Result<storage::SegmentsList> FakeStorage::GetSegmentsByDeviceID(int64_t) {
  return Fail(kErrUnused);
}

Result<types::SegmentStates> FakeStorage::GetSegmentsStates() {
  std::lock_guard lock(mutex_);
  if (auto err = Enter("GetSegmentsStates")) return Fail(*err);
  types::SegmentStates states;
  for (const auto& s : segments_) states[s.ID] = s.State;
  return states;
}

Status FakeStorage::PutSegment(types::Segment&) {
  return Fail(kErrUnused);
}

// An unknown id changes nothing and still succeeds, as in UpdateDeviceState.
Status FakeStorage::UpdateSegmentState(int64_t id, const types::SegmentState& state) {
  std::lock_guard lock(mutex_);
  if (auto err = Enter("UpdateSegmentState")) return Fail(*err);
  for (auto& s : segments_) {
    if (s.ID == id) s.State = state;
  }
  return Ok();
}

Status FakeStorage::DropRelationWithDevices(int64_t, const storage::IDs&) {
  return Fail(kErrUnused);
}
Status FakeStorage::RemoveSegment(int64_t) {
  return Fail(kErrUnused);
}

Status FakeStorage::AddOrUpdateCommand(const types::Command&) {
  return Fail(kErrUnused);
}
Result<std::optional<types::Command>> FakeStorage::GetCommandByID(std::string_view) {
  return Fail(kErrUnused);
}

// Answers a copy of the stored commands in the order they were added.
Result<std::vector<types::Command>> FakeStorage::GetCommands() {
  std::lock_guard lock(mutex_);
  if (auto err = Enter("GetCommands")) return Fail(*err);
  return commands_;
}

Status FakeStorage::SetCommandState(std::string_view, bool) {
  return Fail(kErrUnused);
}
Status FakeStorage::DeleteCommand(std::string_view) {
  return Fail(kErrUnused);
}

}  // namespace norvane::processors::testing
