#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string_view>
#include <thread>
#include <vector>

#include "config/options.hpp"
#include "log/logger.hpp"
#include "processors/actions/actions_processor.hpp"
#include "processors/monitoring/processor.hpp"
#include "processors/segments/segment_processor.hpp"
#include "storage/storage.hpp"
#include "types/devices/device.hpp"
#include "types/events/events_consumer.hpp"

namespace norvane::processors::monitoring {

/// Owns one processor per monitored top-level device, drives them with one timer and fans their
/// events out to the registered consumers.
class Controller {
 public:
  virtual ~Controller() = default;
  virtual void AddConsumer(types::EventsConsumerPtr consumer) = 0;
  /// Starts a processor for each listed device that has none; it polls at once.
  virtual void AddDevices(const types::DevicesList& devices) = 0;
  /// Stops the timer loop and every processor, ends the event queue, waits for a running fan-out
  /// to pass on what was queued, and empties the consumer list (without closing the consumers).
  /// Called once; later calls do nothing.
  virtual void Close() = 0;
  /// Asks for an immediate cycle; dropped with a warning when the loop is busy.
  virtual void ForceAll() = 0;
  /// The fan-out loop: returns once the event queue has ended and is empty. The caller runs it
  /// on a task of its own and joins that task after Close().
  virtual void ListenDevices() = 0;
  /// Removes the last consumer with this identifier; it is not closed.
  virtual void RemoveConsumer(std::string_view uid) = 0;
  /// Stops all processors, then starts processors for `devices`. Events keep reaching the
  /// consumers while it waits for running polls.
  virtual void ResetWith(const types::DevicesList& devices) = 0;
  /// The timer loop: returns once Close() has stopped it. The caller runs it on a task of its own
  /// and joins that task after Close().
  virtual void Start() = 0;
};

class MonitoringController final : public Controller {
 public:
  static constexpr std::chrono::milliseconds kForceWait{10};
  /// Nice levels the polling tasks run below the rest of the process.
  static constexpr int kPollNice = 5;
  /// Tasks shared by the polls of devices that check themselves without blocking (ICMP hosts):
  /// they only read the device and record what changed, and a few let a slow database write
  /// hold up the others less.
  static constexpr size_t kPollWorkers = 4;

  MonitoringController(std::shared_ptr<storage::Storage> storage, log::LoggerPtr logger,
                       options::MonitoringOptions options,
                       std::shared_ptr<segments::SegmentProcessor> segment_processor,
                       std::shared_ptr<actions::Processor> actions_processor);
  /// Stops and joins whatever Close() has not.
  ~MonitoringController() override;

  void AddConsumer(types::EventsConsumerPtr consumer) override;
  void AddDevices(const types::DevicesList& devices) override;
  void Close() override;
  void ForceAll() override;
  void ListenDevices() override;
  void RemoveConsumer(std::string_view uid) override;
  void ResetWith(const types::DevicesList& devices) override;
  void Start() override;

  /// Stops and removes every processor, one after another.
  void Reset();

  /// Consumers registered now.
  size_t ConsumerCount();

  /// Runs ListenDevices on a task the controller owns; Close() joins it.
  void StartFanOut();
  /// Runs Start on a task the controller owns; Close() joins it.
  void StartTimer();

 private:
  struct Running {
    std::shared_ptr<Processor> processor;
    std::thread task;
  };

  void RunMonitoring();
  void AddDevicesLocked(const types::DevicesList& devices);
  /// Stops and removes every processor; the caller holds `restart_mutex_`.
  void StopProcessors();
  /// Marks the fan-out as running; false when it already is.
  bool ClaimFanOut();
  void FanOut();
  void Publish(const std::vector<DeviceEventPtr>& events);
  void JoinTasks();

  const std::shared_ptr<storage::Storage> storage_;
  const log::LoggerPtr logger_;
  const options::MonitoringOptions options_;
  const std::shared_ptr<segments::SegmentProcessor> segment_processor_;
  const std::shared_ptr<actions::Processor> actions_processor_;
  const std::shared_ptr<DeviceEventQueue> events_;

  // Serialises the changes of the processor set (adding, resetting, closing), so that no
  // device is ever polled by an old and a new processor at once. Taken before `mutex_`; the
  // fan-out never takes it.
  std::mutex restart_mutex_;
  // Guards the processor map and `closed_`; never held while waiting for a poll.
  std::mutex mutex_;
  std::map<int64_t, Running> processors_;
  bool closed_ = false;
  // Started with the first device that needs no task of its own; outlives every processor,
  // which Close() stops first.
  std::unique_ptr<PollWorkers> poll_workers_;
  // Guards the consumer list alone. The fan-out takes it for every batch; under `mutex_` it
  // waited while a restart started hundreds of processors or a cycle forced them all, the
  // event queue filled, and processors dropped live events.
  std::mutex consumers_mutex_;
  std::vector<types::EventsConsumerPtr> consumers_;

  // The timer loop's hand-overs: a request passes only while the loop waits for one.
  std::mutex loop_mutex_;
  std::condition_variable loop_cv_;
  bool loop_running_ = false;
  bool loop_waiting_ = false;
  bool force_requested_ = false;
  bool stop_requested_ = false;

  std::mutex fanout_mutex_;
  std::condition_variable fanout_cv_;
  bool fanout_running_ = false;

  // The loops' own tasks when started through StartFanOut and StartTimer.
  std::mutex tasks_mutex_;
  std::thread fanout_task_;
  std::thread timer_task_;
};

/// A controller that is not yet running; refuses a non-positive cycle period and a negative
/// event queue capacity.
Result<std::shared_ptr<MonitoringController>> New(
    std::shared_ptr<storage::Storage> storage, log::LoggerPtr logger,
    options::MonitoringOptions options,
    std::shared_ptr<segments::SegmentProcessor> segment_processor,
    std::shared_ptr<actions::Processor> actions_processor);

}  // namespace norvane::processors::monitoring
