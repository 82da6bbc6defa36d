#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>

#include "log/logger.hpp"
#include "processors/monitoring/poll_workers.hpp"
#include "storage/storage.hpp"
#include "types/devices/device.hpp"
#include "types/events/event.hpp"
#include "util/bounded_queue.hpp"
#include "util/time.hpp"

namespace norvane::processors::monitoring {

using DeviceEventPtr = std::shared_ptr<const types::DeviceStateEvent>;
/// The controller's queue of device events from all processors.
using DeviceEventQueue = BoundedQueue<DeviceEventPtr>;

/// What the controller holds for each monitored top-level device.
class Processor {
 public:
  virtual ~Processor() = default;
  /// Asks for one more poll; never waits: while a request is pending, another one is dropped.
  virtual void Force() = 0;
  /// Runs until stopped; the caller runs it on a task of its own.
  virtual void Start() = 0;
  /// Ends the processor; returns once the running poll, if any, has finished.
  virtual void Stop() = 0;
};

/// Polls one top-level device with its whole tree and records every state change that counts.
class MonitoringProcessor final : public Processor,
                                  public std::enable_shared_from_this<MonitoringProcessor> {
 public:
  static constexpr std::chrono::milliseconds kEventQueueWait{50};

  MonitoringProcessor(log::LoggerPtr logger, std::shared_ptr<DeviceEventQueue> events,
                      int64_t device_id, std::shared_ptr<storage::Storage> storage);

  void Force() override;
  void Start() override;
  void Stop() override;
  /// Runs the polls on `workers` instead of a task of the processor's own, and returns at once;
  /// the first poll starts at once. A device that checks itself without blocking holds no task
  /// while it waits. `workers` must outlive every poll: Stop() first. A processor is started
  /// once, either way.
  void StartOn(PollWorkers& workers);
  /// Whether a poll of `device` needs no task of its own while the device answers, so that the
  /// processor may run on shared workers.
  static bool PollsWithoutATask(const types::Device& device);

  /// One poll, as the loop runs it; exposed so the rules can be driven without the loop.
  void RunMonitoring();

 private:
  // A device of the tree with its current or new state.
  struct DeviceState {
    types::DevicePtr device;
    types::StateMessage message;
  };
  using Changes = std::vector<DeviceState>;

  // One poll from its start: what it logs and counts at its end.
  struct PollRun {
    std::chrono::steady_clock::time_point begin;
    std::string kind = "unknown";
    types::DevicePtr device;
  };

  log::Fields PollFields(const log::Fields& extra = {}) const;

  /// Logs the poll's beginning and reads the device; none (with the poll's end logged) when
  /// there is none to check.
  std::optional<PollRun> BeginPoll();
  /// Checks the device in place, by its control flow.
  std::optional<types::StateMap> CheckDevice(const PollRun& run);
  /// Records what the check found and logs the poll's end.
  void EndPoll(const PollRun& run, const std::optional<types::StateMap>& states);
  void Finished(const PollRun& run);
  /// Runs `step`; a fault is logged and ends only the poll it happened in.
  template <class F>
  void Guarded(F&& step);

  /// One poll on the workers; it ends (PollEnded) on the task that finishes it.
  void PollOnWorkers();
  void SchedulePoll();
  /// Starts the next poll when one was asked for meanwhile, else marks the processor idle (and
  /// stopped, when a stop waits).
  void PollEnded();

  types::StateMap ProcessSelfDeviceControlMonitoring(types::Device& device);
  void CheckSelfDevice(types::Device& device, types::StateMap& states);
  /// The state a device has without a check (alarms disabled, service mode), if any.
  std::optional<types::SelfCheck> PresetCheck(types::Device& device);
  /// Takes one device's check into `states`; false when an error covers its sub-tree.
  bool TakeSelfCheck(types::Device& device, types::SelfCheck check, types::StateMap& states);

  std::optional<types::StateMap> ProcessParentControlMonitoring(const types::DevicePtr& device);
  /// Device id to stored state for every device of the tree as it was read for this poll.
  static void CollectStoredStates(const types::Device& device, types::DeviceStates& states);
  DeviceState MergeUpdatesAndCurrentStateTree(const types::DevicePtr& device,
                                              const types::DeviceStates& stored,
                                              const types::StateMap& report, Changes& changes);

  types::StateMessage ProcessEvents(types::Device& device, const types::StateMap& states);
  void ProcessDeviceEvent(types::Device& device, const types::StateMessage& message);
  Status SendEvent(types::Device& device, const types::StateMessage& message);
  /// Stores every change of one poll together and then handles each as SendEvent does.
  void SendEvents(const Changes& changes);
  /// The event of a change, announced in the log and counted.
  std::shared_ptr<types::DeviceStateEvent> NewEvent(types::Device& device,
                                                    const types::StateMessage& message);
  /// What follows a store attempt: counting, the device's new state, and the event queue (at
  /// once, or appended to `publish` for the caller to queue with others).
  Status EventStored(types::Device& device, const types::StateMessage& message,
                     std::shared_ptr<types::DeviceStateEvent> event, Status stored,
                     std::vector<DeviceEventPtr>* publish = nullptr);
  /// Hands events to the controller's queue in order; those that find no room are dropped.
  void Publish(std::vector<DeviceEventPtr> events);

  const log::LoggerPtr logger_;
  const std::shared_ptr<DeviceEventQueue> events_;
  const int64_t device_id_;
  const std::shared_ptr<storage::Storage> storage_;

  // The control hand-overs: one pending force request, one stop request, the stopped signal.
  std::mutex control_mutex_;
  std::condition_variable control_cv_;
  bool force_pending_ = false;
  bool stop_pending_ = false;
  bool started_ = false;
  bool stopped_ = false;
  // Set by StartOn for a processor without a task of its own; then `polling_` tells whether a
  // poll is under way (queued, running or waiting for the device).
  PollWorkers* workers_ = nullptr;
  bool polling_ = false;

  // Touched by the poll under way only.
  TimePoint last_time_processed_{};
  log::Fields poll_fields_;
};

std::shared_ptr<MonitoringProcessor> NewMonitoringProcessor(
    log::LoggerPtr logger, std::shared_ptr<DeviceEventQueue> events, int64_t device_id,
    std::shared_ptr<storage::Storage> storage);

}  // namespace norvane::processors::monitoring
