#include "processors/actions/actions_processor.hpp"

#include <chrono>
#include <exception>
#include <utility>

#include "processors/log_fields.hpp"
#include "util/thread_name.hpp"

namespace norvane::processors::actions {
namespace {

// How often an idle listener looks whether the processor is going away.
constexpr std::chrono::milliseconds kListenerPoll{100};

log::Fields ProcessorField() {
  return {{"processor", "actions"}};
}

template <class Map>
std::string StatesText(const Map& states) {
  std::string text;
  for (const auto& [id, state] : states) {
    if (!text.empty()) text += ' ';
    text += std::to_string(id);
    text += ':';
    if constexpr (std::is_same_v<Map, types::DeviceStates>) {
      text += state.str();
    } else {
      text += state;
    }
  }
  return text;
}

// The entries of `received` whose state differs from `last_run`. An object unknown to the last
// run (a device or segment added since) counts too: otherwise its news would never count until
// some other change let a pass note its state. With no last run at all, every current state
// counts.
template <class Map>
Map Changed(const Map& received, const Map& last_run, const Map& current) {
  if (last_run.empty()) return current;
  Map changed;
  for (const auto& [id, state] : received) {
    auto it = last_run.find(id);
    if (it == last_run.end() || it->second != state) changed.emplace(id, state);
  }
  return changed;
}

// After a pass, an object's last-run state becomes its current stored state when the pass took
// news of it, or when it had none yet. An object whose stored state already changed while its
// event is still on the way keeps its old last-run state: taking the stored state for it would
// make its event look like no change, and the commands it should trigger would never run.
template <class Map>
void AdvanceLastRun(Map& last_run, const Map& received, const Map& current) {
  for (const auto& [id, state] : current) {
    if (received.contains(id) || !last_run.contains(id)) last_run.insert_or_assign(id, state);
  }
}

bool HasNews(const types::Command& command, const types::DeviceStates& devices,
             const types::SegmentStates& segments) {
  for (const auto& expression : command.Expressions) {
    for (const auto& statement : expression) {
      for (const auto& condition : statement) {
        if (condition.ObjectType == types::object_types::kDevice) {
          if (devices.contains(condition.ObjectID)) return true;
        } else if (condition.ObjectType == types::object_types::kSegment) {
          if (segments.contains(condition.ObjectID)) return true;
        } else {
          return true;
        }
      }
    }
  }
  return false;
}

}  // namespace

Processor::Processor(types::EventsConsumerPtr events, std::shared_ptr<storage::Storage> storage,
                     log::LoggerPtr logger)
    : events_(std::move(events)),
      storage_(std::move(storage)),
      logger_(logger ? std::move(logger) : log::StandardPtr()) {}

Processor::~Processor() {
  stopping_ = true;
  if (listener_.joinable()) listener_.join();
}

std::shared_ptr<Processor> New(types::EventsConsumerPtr events,
                               std::shared_ptr<storage::Storage> storage, log::LoggerPtr logger) {
  return std::make_shared<Processor>(std::move(events), std::move(storage), std::move(logger));
}

Status Processor::WarmUp() {
  std::lock_guard lock(events_mutex_);
  auto devices = storage_->DeviceStorage().GetDevicesStates();
  if (!devices) return Fail(devices.error());
  auto segments = storage_->SegmentsStorage().GetSegmentsStates();
  if (!segments) return Fail(segments.error());
  last_run_devices_states_ = std::move(*devices);
  last_run_segments_states_ = std::move(*segments);
  return Ok();
}

void Processor::Listen() {
  if (listener_.joinable() || !events_) return;
  listener_ = std::thread([this] {
    NameThisThread("actions-listen");
    ProcessEvents();
  });
}

void Processor::ProcessEvents() {
  // Everything queued is taken and noted under one lock: one event at a time, a storm's
  // wake-ups alone kept this reader behind and its full queue held up the monitoring fan-out.
  std::vector<types::EventPtr> batch;
  while (!stopping_) {
    const QueueStatus status = events_->ReceiveAllFor(batch, kListenerPoll);
    if (status == QueueStatus::kClosed) return;
    if (status != QueueStatus::kOk) continue;
    try {
      ProcessEvents(batch);
    } catch (const std::exception& e) {
      logger_->Error("unable to take event", WithFields(ProcessorField(), {{"error", e.what()}}));
    }
  }
}

void Processor::ProcessEvents(const std::vector<types::EventPtr>& events) {
  std::lock_guard lock(news_mutex_);
  for (const auto& event : events) {
    if (event) NoteLocked(*event);
  }
}

void Processor::ProcessEvent(const types::Event& event) {
  std::lock_guard lock(news_mutex_);
  NoteLocked(event);
}

void Processor::NoteLocked(const types::Event& event) {
  if (auto* device = dynamic_cast<const types::DeviceStateEvent*>(&event)) {
    received_devices_states_[device->DeviceID] = device->State;
  } else if (auto* segment = dynamic_cast<const types::SegmentEvent*>(&event)) {
    received_segments_states_[segment->SegmentID] = segment->State;
  } else {
    logger_->Warn("unknown event type", WithFields(ProcessorField(), event.LogFields()));
  }
}

void Processor::ProcessActionsNoEvents() {
  const log::Fields fields = ProcessorField();

  auto commands = storage_->CommandsStorage().GetCommands();
  if (!commands) {
    logger_->Error("unable to process event", WithFields(fields, {{"error", commands.error()}}));
    return;
  }
  if (commands->empty()) {
    logger_->Warn("nothing to do with event - no commands", fields);
    return;
  }

  std::lock_guard lock(events_mutex_);
  // Every way out from here takes the news away, also when the pass ends early. News noted
  // while the pass runs is for the next pass.
  types::DeviceStates received_devices;
  types::SegmentStates received_segments;
  {
    std::lock_guard news(news_mutex_);
    received_devices = std::exchange(received_devices_states_, {});
    received_segments = std::exchange(received_segments_states_, {});
  }

  if (received_devices.empty() && received_segments.empty()) {
    logger_->Warn("skipping actions - no new events received", fields);
    return;
  }

  auto devices = storage_->DeviceStorage().GetDevicesStates();
  if (!devices) {
    logger_->Error("unable process events", WithFields(fields, {{"error", devices.error()}}));
    return;
  }
  types::SegmentStates segments;
  if (auto read = storage_->SegmentsStorage().GetSegmentsStates(); read) {
    segments = std::move(*read);
  } else {
    logger_->Error("unable to get segments states", WithFields(fields, {{"error", read.error()}}));
  }

  const auto changed_devices = Changed(received_devices, last_run_devices_states_, *devices);
  const auto changed_segments = Changed(received_segments, last_run_segments_states_, segments);

  if (logger_->Enabled(log::Level::kDebug)) {
    logger_->Debug("processing different actions",
                   WithFields(fields, {{"devices", StatesText(changed_devices)},
                                       {"segments", StatesText(changed_segments)}}));
    logger_->Debug("processing current states",
                   WithFields(fields, {{"devices", StatesText(*devices)},
                                       {"segments", StatesText(segments)}}));
  }

  if (changed_devices.empty() && changed_segments.empty()) {
    logger_->Warn("skipping actions - no changes", fields);
    return;
  }

  for (const auto& command : *commands) {
    const log::Fields command_fields = WithFields(fields, command.LogFields());
    logger_->Warn("trying command", command_fields);
    if (!command.Enabled) {
      logger_->Warn("command is disabled", command_fields);
      continue;
    }
    if (!HasNews(command, received_devices, received_segments)) {
      logger_->Warn("skipping command - no object changes found", command_fields);
      continue;
    }
    if (!command.Pass(*devices, segments)) continue;
    for (const auto& action : command.Actions) PerformAction(action, command_fields);
  }

  logger_->Warn("actions processed", fields);
  AdvanceLastRun(last_run_devices_states_, received_devices, *devices);
  AdvanceLastRun(last_run_segments_states_, received_segments, segments);
}

void Processor::PerformAction(const types::Action& action, const log::Fields& fields) {
  const log::Fields action_fields = WithFields(
      fields, {{"device_id", static_cast<long long>(action.DeviceID)}, {"action", action.Action}});

  auto device = storage_->DeviceStorage().GetDevice(action.DeviceID);
  if (!device) {
    logger_->Error("unable to get device from storage",
                   WithFields(action_fields, {{"error", device.error()}}));
    return;
  }

  Status result = Fail(kErrActionsNotSupported);
  if (auto* actionable = dynamic_cast<types::ActionDevice*>(device->get())) {
    // A device kind that throws must not end the pass: the remaining actions still run.
    try {
      result = actionable->MakeAction(action.Action);
    } catch (const std::exception& e) {
      result = Fail(e.what());
    }
  }
  if (!result) {
    logger_->Error("unable to perform action",
                   WithFields(action_fields, {{"error", result.error()}}));
  } else {
    logger_->Warn("action performed", action_fields);
  }
}

}  // namespace norvane::processors::actions
