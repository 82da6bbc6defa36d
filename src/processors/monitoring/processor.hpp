#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>

#include "log/logger.hpp"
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
class MonitoringProcessor final : public Processor {
 public:
  static constexpr std::chrono::milliseconds kEventQueueWait{50};

  MonitoringProcessor(log::LoggerPtr logger, std::shared_ptr<DeviceEventQueue> events,
                      int64_t device_id, std::shared_ptr<storage::Storage> storage);

  void Force() override;
  void Start() override;
  void Stop() override;

  /// One poll, as the loop runs it; exposed so the rules can be driven without the loop.
  void RunMonitoring();

 private:
  // A device of the tree with its current or new state.
  struct DeviceState {
    types::DevicePtr device;
    types::StateMessage message;
  };
  using Changes = std::vector<DeviceState>;

  log::Fields PollFields(const log::Fields& extra = {}) const;

  types::StateMap ProcessSelfDeviceControlMonitoring(types::Device& device);
  void CheckSelfDevice(types::Device& device, types::StateMap& states);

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
  /// What follows a store attempt: counting, the device's new state, the live queue.
  Status EventStored(types::Device& device, const types::StateMessage& message,
                     std::shared_ptr<types::DeviceStateEvent> event, Status stored);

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

  // Touched by the loop task only.
  TimePoint last_time_processed_{};
  log::Fields poll_fields_;
};

std::shared_ptr<MonitoringProcessor> NewMonitoringProcessor(
    log::LoggerPtr logger, std::shared_ptr<DeviceEventQueue> events, int64_t device_id,
    std::shared_ptr<storage::Storage> storage);

}  // namespace norvane::processors::monitoring
