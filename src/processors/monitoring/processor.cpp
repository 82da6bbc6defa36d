/*
 * Polls one top-level device and its tree of sub-devices, turns changed states into stored events
 * and queues them for the controller. A processor runs either on a thread of its own through
 * Start, which polls once and then once per Force until Stop, or on shared PollWorkers through
 * StartOn, where each poll is posted as a task and PollEnded either posts the next one for a
 * pending force or marks the processor idle. Both ways share one poll: BeginPoll reads the device,
 * CheckDevice or an asynchronous self-check gathers states, and EndPoll records them through
 * ProcessEvents. Flags under control_mutex_ pass force, stop and stopped between callers and the
 * polling thread.
 */
#include "processors/monitoring/processor.hpp"

#include <exception>
#include <utility>

#include "metrics/metrics.hpp"
#include "processors/log_fields.hpp"
#include "processors/state_label.hpp"

namespace norvane::processors::monitoring {
namespace {

constexpr std::string_view kProcessorName = "monitoring";

constexpr std::string_view kCodeCheckError = "device_check_error";
constexpr std::string_view kCodeNotFound = "device_not_found";
constexpr std::string_view kCodeDeactivated = "device_deactivated";
constexpr std::string_view kCodeServiceMode = "service_mode";
constexpr std::string_view kCodeAlarmsDisabled = "alarms_disabled";
constexpr std::string_view kCodeStateUnknown = "device_state_unknown";

log::Fields ProcessorField() {
  return {{"processor", kProcessorName}};
}

types::StateMessage CheckErrorMessage(int64_t id, const Error& err) {
  return {id, types::states::kError, err.Message(), std::string(kCodeCheckError)};
}

}  // namespace

// A null logger is replaced by a discarding one, so every later log call can use logger_ without a
// check.
MonitoringProcessor::MonitoringProcessor(log::LoggerPtr logger,
                                         std::shared_ptr<DeviceEventQueue> events,
                                         int64_t device_id,
                                         std::shared_ptr<storage::Storage> storage)
    : logger_(logger ? std::move(logger) : log::Discard()),
      events_(std::move(events)),
      device_id_(device_id),
      storage_(std::move(storage)) {}

// Created as a shared_ptr because the workers path calls shared_from_this, which needs an owning
// shared_ptr to exist already.
std::shared_ptr<MonitoringProcessor> NewMonitoringProcessor(
    log::LoggerPtr logger, std::shared_ptr<DeviceEventQueue> events, int64_t device_id,
    std::shared_ptr<storage::Storage> storage) {
  return std::make_shared<MonitoringProcessor>(std::move(logger), std::move(events), device_id,
                                               std::move(storage));
}

void MonitoringProcessor::Force() {
  // A pending request already guarantees a poll that starts after this call, so waiting for
  // room would only add a later, redundant poll - and the controller forces every processor
  // in turn, so each wait would stretch the whole cycle.
  {
    std::unique_lock lock(control_mutex_);
    if (!force_pending_) {
      // On workers with no poll under way, the force starts one directly; polling_ is set before
      // the lock is released, so a concurrent Force or Stop already sees the poll as under way.
      if (workers_ != nullptr && !polling_ && !stop_pending_ && !stopped_) {
        polling_ = true;
        lock.unlock();
        SchedulePoll();
        return;
      }
      // Otherwise the request is parked for the Start loop or the running poll's PollEnded to pick
      // up; a request made before Start makes the loop's first wait return at once, giving a
      // second poll.
      force_pending_ = true;
      control_cv_.notify_all();
      return;
    }
  }
  // Reached only when a request is already pending; this one adds nothing and is dropped.
  logger_->Debug("Possibly already forced", ProcessorField());
}

template <class F>
void MonitoringProcessor::Guarded(F&& step) {
  // A task must survive a fault in one poll; the next force request polls again.
  try {
    step();
  } catch (const std::exception& e) {
    logger_->Error("monitoring poll failed", WithFields(ProcessorField(), {{"error", e.what()}}));
  } catch (...) {
    logger_->Error("monitoring poll failed", ProcessorField());
  }
}

void MonitoringProcessor::Start() {
  {
    std::lock_guard lock(control_mutex_);
    // A processor runs once: a stopped one is replaced, never restarted.
    if (started_ || stopped_) return;
    started_ = true;
  }
  logger_->Info("Monitoring begin from: " + FormatRfc3339(Clock::now()), ProcessorField());

  auto poll = [&] { Guarded([&] { RunMonitoring(); }); };

  // The first poll runs at once, without waiting for a force.
  poll();
  while (true) {
    {
      std::unique_lock lock(control_mutex_);
      // Stop takes priority: when both flags are set, the loop ends without running the pending
      // force.
      control_cv_.wait(lock, [&] { return stop_pending_ || force_pending_; });
      if (stop_pending_) break;
      // The request is cleared before the poll, so a Force that arrives during the poll registers
      // the next one.
      force_pending_ = false;
      control_cv_.notify_all();
    }
    poll();
  }

  std::lock_guard lock(control_mutex_);
  // Stop waits for this flag, which is set only after the last poll has returned.
  stopped_ = true;
  control_cv_.notify_all();
}

void MonitoringProcessor::StartOn(PollWorkers& workers) {
  {
    std::lock_guard lock(control_mutex_);
    if (started_ || stopped_) return;
    started_ = true;
    // workers_ is set before any poll is posted and is never cleared; Force and Stop test it to
    // choose the workers path.
    workers_ = &workers;
    // Marking the first poll as under way now makes a Force that comes before it runs park a
    // request instead of posting a second poll.
    polling_ = true;
  }
  logger_->Info("Monitoring begin from: " + FormatRfc3339(Clock::now()), ProcessorField());
  SchedulePoll();
}

void MonitoringProcessor::SchedulePoll() {
  // The task holds a shared_ptr to the processor, keeping it alive until the poll has run even if
  // the controller drops its own.
  workers_->Post([self = shared_from_this()] { self->PollOnWorkers(); });
}

// Example: a self-controlled device that checks without blocking and has no sub-devices qualifies;
// the same device with one sub-device does not, since the asynchronous path takes the check of the
// top device only.
bool MonitoringProcessor::PollsWithoutATask(const types::Device& device) {
  return device.ChecksWithoutBlocking() &&
         device.GetDeviceControlFlow() == types::control_flows::kSelfSubdeviceControl &&
         device.GetSubDevices().empty();
}

void MonitoringProcessor::PollOnWorkers() {
  bool stopping = false;
  {
    std::lock_guard lock(control_mutex_);
    stopping = stop_pending_;
  }
  // A stop that came while this poll was queued ends it without touching the device; PollEnded
  // then sets stopped_ and wakes Stop.
  if (stopping) {
    PollEnded();
    return;
  }
  // True only once StartSelfCheck has returned; from then on PollEnded is left to the task that
  // runs the callback.
  bool handed_over = false;
  Guarded([&] {
    auto begun = BeginPoll();
    // BeginPoll has already logged the poll's end when there is no device.
    if (!begun) return;
    // The run is shared so that it outlives this task and reaches the callback's task intact.
    auto run = std::make_shared<PollRun>(std::move(*begun));
    types::Device& device = *run->device;
    // A device with alarms disabled or in service mode gets its state without a check, so the
    // in-place path does not block here either.
    if (!PollsWithoutATask(device) || device.IsAlarmsDisabled() || device.IsInServiceMode()) {
      EndPoll(*run, CheckDevice(*run));
      return;
    }
    // The poll goes on when the device answers, on whichever task is free then. A check that
    // throws here has not called back, so the poll ends on this task.
    device.StartSelfCheck([self = shared_from_this(), run](types::SelfCheck check) {
      // The callback only posts, so the thread the device answers on does none of the poll's work
      // itself.
      self->workers_->Post([self, run, check = std::move(check)]() mutable {
        self->Guarded([&] {
          types::StateMap states;
          self->TakeSelfCheck(*run->device, std::move(check), states);
          self->EndPoll(*run, states);
        });
        // PollEnded runs outside Guarded, so the processor is marked idle or scheduled again even
        // when recording the states threw.
        self->PollEnded();
      });
    });
    handed_over = true;
  });
  // Reached when BeginPoll found no device, the in-place check ran, or StartSelfCheck threw before
  // handing over.
  if (!handed_over) PollEnded();
}

void MonitoringProcessor::PollEnded() {
  {
    std::lock_guard lock(control_mutex_);
    // A stop wins over a pending force. Example: a force and then a stop arrive during a poll;
    // polling_ becomes false, stopped_ true, and the woken Stop returns with no further poll.
    if (stop_pending_ || !force_pending_) {
      polling_ = false;
      if (stop_pending_) stopped_ = true;
      control_cv_.notify_all();
      return;
    }
    // Cleared before the next poll is scheduled so a force during that poll registers anew;
    // polling_ stays true across the hand-over.
    force_pending_ = false;
  }
  SchedulePoll();
}

void MonitoringProcessor::Stop() {
  logger_->Warn("Stopping monitoring", ProcessorField());
  {
    std::unique_lock lock(control_mutex_);
    if (!started_) {
      // Never started, so nothing can be polling: the processor is stopped at once and a later
      // Start or StartOn returns without running.
      stopped_ = true;
    } else {
      stop_pending_ = true;
      // On workers with no poll under way, no PollEnded will come to set stopped_, so it is set
      // here; otherwise the running poll's PollEnded or the Start loop sets it.
      if (workers_ != nullptr && !polling_) stopped_ = true;
      control_cv_.notify_all();
      // Waits, with the lock released while waiting, until the last poll has ended.
      control_cv_.wait(lock, [&] { return stopped_; });
    }
  }
  logger_->Info("Monitoring stopped from: " + FormatRfc3339(Clock::now()), ProcessorField());
}

log::Fields MonitoringProcessor::PollFields(const log::Fields& extra) const {
  return WithFields(poll_fields_, extra);
}

void MonitoringProcessor::RunMonitoring() {
  auto run = BeginPoll();
  if (!run) return;
  EndPoll(*run, CheckDevice(*run));
}

std::optional<MonitoringProcessor::PollRun> MonitoringProcessor::BeginPoll() {
  PollRun run{.begin = std::chrono::steady_clock::now()};
  // Reset on each poll so the previous poll's device fields do not carry over into this one's
  // logs.
  poll_fields_ = ProcessorField();
  logger_->Info("Beginning monitoring",
                PollFields({{"begin_from", FormatRfc3339(last_time_processed_)}}));

  auto device = storage_->DeviceStorage().GetDevice(device_id_);
  // Both a failed read and a read that found no device end the poll here, and Finished still
  // counts its duration.
  if (!device || !*device) {
    log::Fields fields = PollFields();
    if (!device) fields.emplace_back("error", device.error());
    logger_->Error("unable to get device to process", fields);
    Finished(run);
    return std::nullopt;
  }
  run.device = std::move(*device);
  run.kind = run.device->Type();
  // From here on, every PollFields call carries the device's fields.
  poll_fields_ = WithFields(poll_fields_, run.device->Fields());
  return run;
}

std::optional<types::StateMap> MonitoringProcessor::CheckDevice(const PollRun& run) {
  const types::ControlFlow flow = run.device->GetDeviceControlFlow();
  // Self control returns the gathered states for EndPoll; manual control stores its changes itself
  // and returns none, so EndPoll skips ProcessEvents for it.
  if (flow == types::control_flows::kSelfSubdeviceControl) {
    return ProcessSelfDeviceControlMonitoring(*run.device);
  }
  if (flow == types::control_flows::kManualSubdeviceControl) {
    return ProcessParentControlMonitoring(run.device);
  }
  // Every kind reports one of the two flows; anything else is a fault of the kind, and
  // guessing a path could record wrong states.
  logger_->Error("unsupported device control flow", PollFields({{"control_flow", flow}}));
  return std::nullopt;
}

void MonitoringProcessor::EndPoll(const PollRun& run,
                                  const std::optional<types::StateMap>& states) {
  // Set even when the check returned no states; the next poll logs it as begin_from.
  last_time_processed_ = Clock::now();
  if (states) ProcessEvents(*run.device, *states);
  Finished(run);
}

void MonitoringProcessor::Finished(const PollRun& run) {
  const auto took = std::chrono::steady_clock::now() - run.begin;
  metrics::PollFinished(run.kind, took);
  logger_->Info("Monitoring finished", PollFields({{"duration", Duration(took)}}));
}

types::StateMap MonitoringProcessor::ProcessSelfDeviceControlMonitoring(types::Device& device) {
  types::StateMap states;
  CheckSelfDevice(device, states);
  return states;
}

std::optional<types::SelfCheck> MonitoringProcessor::PresetCheck(types::Device& device) {
  const int64_t id = device.DeviceID();
  // Alarms disabled is tested before service mode, so a device in both gets the alarms-disabled
  // state; neither preset carries an error.
  if (device.IsAlarmsDisabled()) {
    logger_->Warn("Alarms disabled for device",
                  PollFields({{"device_id", static_cast<long long>(id)}}));
    return types::SelfCheck{
        types::StateMessage{id, types::states::kAlarmsDisabled, "", std::string(kCodeDeactivated)},
        std::nullopt};
  }
  if (device.IsInServiceMode()) {
    logger_->Warn("Device is in service mode",
                  PollFields({{"device_id", static_cast<long long>(id)}}));
    return types::SelfCheck{
        types::StateMessage{id, types::states::kServiceMode, "", std::string(kCodeServiceMode)},
        std::nullopt};
  }
  return std::nullopt;
}

void MonitoringProcessor::CheckSelfDevice(types::Device& device, types::StateMap& states) {
  auto check = PresetCheck(device);
  // Only a device with no preset state is asked to check itself.
  if (!check) check = device.GetStateBySelfControl();
  // An error stops the descent, since TakeSelfCheck has already filled the error state for the
  // whole sub-tree.
  if (!TakeSelfCheck(device, std::move(*check), states)) return;
  // Sub-devices are checked depth first into the same map.
  for (const auto& sub : device.GetSubDevices()) {
    if (sub) CheckSelfDevice(*sub, states);
  }
}

bool MonitoringProcessor::TakeSelfCheck(types::Device& device, types::SelfCheck check,
                                        types::StateMap& states) {
  const int64_t id = device.DeviceID();
  if (check.error) {
    logger_->Error("Couldn't get device state",
                   WithFields(PollFields(device.Fields()), {{"error", *check.error}}));
    types::AppendDevicesCheckMap(
        states, types::FillStateMapForAllDevice(device, CheckErrorMessage(id, *check.error)));
    return false;
  }
  // A check with neither error nor message leaves the device out of the map, and ProcessEvents
  // then gives it the unknown state.
  if (check.message) states[id] = std::move(*check.message);
  return true;
}

std::optional<types::StateMap> MonitoringProcessor::ProcessParentControlMonitoring(
    const types::DevicePtr& device) {
  auto error_map = [&](const Error& err) {
    return types::FillStateMapForAllDevice(*device, CheckErrorMessage(device->DeviceID(), err));
  };

  // The stored states of this tree came with the tree itself, read at the start of this poll.
  // Reading every device's state of the whole database per controller poll made the cost grow
  // with controllers times devices and broke the cycle period at a few hundred controllers.
  types::DeviceStates stored;
  CollectStoredStates(*device, stored);

  auto report = device->GetStateBySubdeviceControl();
  if (!report) {
    logger_->Error("unable to check device",
                   WithFields(PollFields(device->Fields()), {{"error", report.error()}}));
    // A failed report gives every device of the tree the error state, which EndPoll then records
    // through ProcessEvents.
    return error_map(report.error());
  }

  Changes changes;
  MergeUpdatesAndCurrentStateTree(device, stored, *report, changes);
  SendEvents(changes);
  // The changes were stored and published by SendEvents, so EndPoll gets no map and records
  // nothing more.
  return std::nullopt;
}

void MonitoringProcessor::CollectStoredStates(const types::Device& device,
                                              types::DeviceStates& states) {
  states[device.DeviceID()] = device.GetLastState();
  for (const auto& sub : device.GetSubDevices()) {
    if (sub) CollectStoredStates(*sub, states);
  }
}

MonitoringProcessor::DeviceState MonitoringProcessor::MergeUpdatesAndCurrentStateTree(
    const types::DevicePtr& device, const types::DeviceStates& stored,
    const types::StateMap& report, Changes& changes) {
  const int64_t id = device->DeviceID();
  auto old_it = stored.find(id);
  // A device missing from stored counts as unknown.
  const types::State old = old_it != stored.end() ? old_it->second : types::states::kUnknown;

  DeviceState current{device, {id, old, "", device->GetBaseDevice().StateDescription}};

  auto fresh_it = report.find(id);
  // A device absent from the report is taken as missed with the device_not_found code.
  types::StateMessage fresh =
      fresh_it != report.end()
          ? fresh_it->second
          : types::StateMessage{id, types::states::kMissed, "", std::string(kCodeNotFound)};

  std::vector<types::StateMessage> candidates{std::move(fresh)};
  // Children are merged first, so each child's change is recorded even when this device keeps its
  // state; each child's result joins this device's candidates.
  for (const auto& sub : device->GetSubDevices()) {
    if (!sub) continue;
    candidates.push_back(MergeUpdatesAndCurrentStateTree(sub, stored, report, changes).message);
  }

  // A stored state that must be switched manually is never replaced by a poll, whatever the report
  // says.
  if (old.MustBeManuallySwitched()) return current;
  if (device->IsInServiceMode()) {
    // Service mode and alarms disabled are returned for the parent's selection but are not added
    // to changes, so no event is stored for them here.
    return {device, {id, types::states::kServiceMode, "", std::string(kCodeServiceMode)}};
  }
  if (device->IsAlarmsDisabled()) {
    return {device, {id, types::states::kAlarmsDisabled, "", std::string(kCodeAlarmsDisabled)}};
  }

  const types::StateMessage winner = types::SelectDeviceStateByStateMessage(candidates);
  // Same as stored: nothing changes, and the parent sees the stored state.
  if (winner.State == old) return current;

  DeviceState changed{device, {id, winner.State, winner.Description, winner.Code}};
  changes.push_back(changed);
  return changed;
}

types::StateMessage MonitoringProcessor::ProcessEvents(types::Device& device,
                                                       const types::StateMap& states) {
  const int64_t id = device.DeviceID();
  std::vector<types::StateMessage> candidates;
  // A device with no entry in states competes with the unknown state.
  if (auto it = states.find(id); it != states.end()) {
    candidates.push_back(it->second);
  } else {
    candidates.push_back(
        {id, types::states::kUnknown, "unknown state", std::string(kCodeStateUnknown)});
  }
  for (const auto& sub : device.GetSubDevices()) {
    // Children are handled first, each possibly storing its own event, and their selected messages
    // compete for the parent's.
    if (sub) candidates.push_back(ProcessEvents(*sub, states));
  }

  types::StateMessage selected =
      types::SelectDeviceStateMessageFromSlice(id, std::move(candidates));
  ProcessDeviceEvent(device, selected);
  return selected;
}

void MonitoringProcessor::ProcessDeviceEvent(types::Device& device,
                                             const types::StateMessage& message) {
  const log::Fields fields = PollFields(device.Fields());
  const types::State current = device.GetLastState();

  // Three cases leave the stored state alone: it already matches, an alarm is active on the
  // device, or the stored state outranks the new one.
  if (current == message.State) {
    logger_->Debug("missing event - state match", fields);
    return;
  }
  if (device.GetAlarmActive()) {
    logger_->Debug("missing event - alarms active", fields);
    return;
  }
  // A new state whose Priority value is larger than the stored one's is not recorded, so only an
  // equal or lower value replaces it.
  if (current.MustBeManuallySwitched() || message.State.Priority() > current.Priority()) {
    logger_->Debug("missing event - priority", fields);
    return;
  }
  if (auto st = SendEvent(device, message); !st) {
    logger_->Error("unable to process device event", WithFields(fields, {{"error", st.error()}}));
  }
}

std::shared_ptr<types::DeviceStateEvent> MonitoringProcessor::NewEvent(
    types::Device& device, const types::StateMessage& message) {
  auto event = types::NewStateEvent(device.DeviceID(), message.State, message.Code,
                                    device.DeviceEventConfiguration());
  logger_->Info("halted event", WithFields(PollFields(device.Fields()), event->LogFields()));
  metrics::StateChanged("device", StateLabel(message.State));
  return event;
}

Status MonitoringProcessor::SendEvent(types::Device& device, const types::StateMessage& message) {
  // One event stored by itself; EventStored publishes it at once.
  auto event = NewEvent(device, message);
  Status stored = storage_->StoreDeviceStateChange(*event);
  return EventStored(device, message, std::move(event), std::move(stored));
}

void MonitoringProcessor::SendEvents(const Changes& changes) {
  // One poll of a controller may change dozens of devices at once (a storm, a reconnect);
  // stored together they cost the database one round trip and one commit, not one per change.
  std::vector<std::shared_ptr<types::DeviceStateEvent>> events;
  // Raw pointers into events, valid for as long as events holds them.
  std::vector<const types::DeviceStateEvent*> pending;
  events.reserve(changes.size());
  pending.reserve(changes.size());
  for (const auto& change : changes) {
    events.push_back(NewEvent(*change.device, change.message));
    pending.push_back(events.back().get());
  }
  std::vector<Status> stored = storage_->StoreDeviceStateChanges(pending);
  std::vector<DeviceEventPtr> publish;
  for (size_t i = 0; i < changes.size(); ++i) {
    // Results are matched to changes by index; a change past the end of the returned results
    // counts as failed instead of being read out of range.
    Status outcome = Fail("no outcome of the store");
    if (i < stored.size()) outcome = std::move(stored[i]);
    if (auto st = EventStored(*changes[i].device, changes[i].message, std::move(events[i]),
                              std::move(outcome), &publish);
        !st) {
      log::Standard().Error("unable to process device event", {{"error", st.error()}});
    }
  }
  // Only events whose store succeeded were appended, and all of them go to the queue together.
  Publish(std::move(publish));
}

void MonitoringProcessor::Publish(std::vector<DeviceEventPtr> events) {
  // Without a queue, stored events are not published.
  if (!events_) return;
  // Queued in batches (one lock and one wake-up of the fan-out for all that fits), yet each
  // event waits at most kEventQueueWait for room of its own, as when sent one by one: only the
  // event that found none in that time is dropped, and the next one waits afresh.
  std::vector<log::Fields> fields;
  fields.reserve(events.size());
  for (const auto& event : events) fields.push_back(event->LogFields());
  // next pairs each log line with its event in order, counting sent and dropped events alike.
  size_t next = 0;
  while (!events.empty()) {
    const size_t sent =
        events_->SendAll(events, std::chrono::steady_clock::now() + kEventQueueWait);
    for (size_t i = 0; i < sent; ++i) {
      logger_->Info("event published successfully", fields[next++]);
    }
    // Nothing fit before the deadline: only the first waiting event is dropped, and the rest get a
    // fresh deadline on the next pass.
    if (sent == 0 && !events.empty()) {
      metrics::EventDropped(metrics::DropReason::kQueueFull);
      logger_->Error("Event was not send to events chan", fields[next++]);
      events.erase(events.begin());
    }
  }
}

Status MonitoringProcessor::EventStored(types::Device& device, const types::StateMessage& message,
                                        std::shared_ptr<types::DeviceStateEvent> event,
                                        Status stored, std::vector<DeviceEventPtr>* publish) {
  if (!stored) {
    // The event may be stored although the state is not; the next poll then finds the change
    // again and stores a second event.
    if (stored.error().Message().starts_with(storage::Storage::kStoreStateFailed)) {
      // A failure whose message starts with kStoreStateFailed still counts as a stored event.
      metrics::EventStored("device");
    }
    return stored;
  }
  metrics::EventStored("device");

  // The device's state and alarm flag change only after a successful store; AlarmActive becomes
  // true for a state that must be switched manually, and ProcessDeviceEvent then skips further
  // events for it.
  device.SetLastState(message.State);
  device.GetBaseDevice().AlarmActive = message.State.MustBeManuallySwitched();

  if (publish) {
    publish->push_back(std::move(event));
  } else {
    Publish({std::move(event)});
  }
  return Ok();
}

}  // namespace norvane::processors::monitoring
