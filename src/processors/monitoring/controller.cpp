#include "processors/monitoring/controller.hpp"

#include <algorithm>
#include <exception>
#include <utility>

#include "metrics/metrics.hpp"
#include "processors/log_fields.hpp"
#include "util/thread_name.hpp"
#include "util/thread_priority.hpp"

namespace norvane::processors::monitoring {

MonitoringController::MonitoringController(
    std::shared_ptr<storage::Storage> storage, log::LoggerPtr logger,
    options::MonitoringOptions options,
    std::shared_ptr<segments::SegmentProcessor> segment_processor,
    std::shared_ptr<actions::Processor> actions_processor)
    : storage_(std::move(storage)),
      logger_(logger ? std::move(logger) : log::Discard()),
      options_(options),
      segment_processor_(std::move(segment_processor)),
      actions_processor_(std::move(actions_processor)),
      events_(std::make_shared<DeviceEventQueue>(
          static_cast<std::size_t>(std::max<int64_t>(options.EventChanBuffer, 1)))) {}

MonitoringController::~MonitoringController() {
  Close();
  // A loop started after Close returns at once; it still has to be joined.
  JoinTasks();
}

Result<std::shared_ptr<MonitoringController>> New(
    std::shared_ptr<storage::Storage> storage, log::LoggerPtr logger,
    options::MonitoringOptions options,
    std::shared_ptr<segments::SegmentProcessor> segment_processor,
    std::shared_ptr<actions::Processor> actions_processor) {
  if (options.Timeout <= Duration::zero()) {
    return Fail("monitoring timeout must be positive, got " + FormatDuration(options.Timeout));
  }
  if (options.EventChanBuffer < 0) {
    return Fail("monitoring events chan buffer must not be negative, got " +
                std::to_string(options.EventChanBuffer));
  }
  return std::make_shared<MonitoringController>(std::move(storage), std::move(logger), options,
                                                std::move(segment_processor),
                                                std::move(actions_processor));
}

void MonitoringController::AddConsumer(types::EventsConsumerPtr consumer) {
  if (!consumer) return;
  std::lock_guard lock(consumers_mutex_);
  consumers_.push_back(std::move(consumer));
}

size_t MonitoringController::ConsumerCount() {
  std::lock_guard lock(consumers_mutex_);
  return consumers_.size();
}

void MonitoringController::RemoveConsumer(std::string_view uid) {
  std::lock_guard lock(consumers_mutex_);
  auto it = std::find_if(consumers_.rbegin(), consumers_.rend(),
                         [&](const types::EventsConsumerPtr& c) { return c->Uid() == uid; });
  if (it != consumers_.rend()) consumers_.erase(std::next(it).base());
}

void MonitoringController::AddDevices(const types::DevicesList& devices) {
  std::lock_guard restart(restart_mutex_);
  std::lock_guard lock(mutex_);
  AddDevicesLocked(devices);
}

void MonitoringController::AddDevicesLocked(const types::DevicesList& devices) {
  // After Close nothing may start again: no task would ever stop it.
  if (closed_) return;
  for (const auto& device : devices) {
    if (!device) continue;
    const int64_t id = device->DeviceID();
    if (processors_.contains(id)) continue;
    auto processor = NewMonitoringProcessor(logger_, events_, id, storage_);
    if (MonitoringProcessor::PollsWithoutATask(*device)) {
      if (!poll_workers_) {
        poll_workers_ = std::make_unique<PollWorkers>(kPollWorkers, "poll-shared", kPollNice);
      }
      processor->StartOn(*poll_workers_);
      processors_.emplace(id, Running{processor, std::thread()});
      continue;
    }
    Running running{processor, std::thread([processor, id] {
                      NameThisThread("poll-" + std::to_string(id));
                      // Hundreds of polling tasks wake together each cycle, and after a
                      // restart all poll at once. The few threads they hand events to (the
                      // fan-out, the rule listener) drop what waits more than 50 ms, so
                      // they must come first when the cores are shared.
                      LowerThisThreadPriority(kPollNice);
                      processor->Start();
                    })};
    processors_.emplace(id, std::move(running));
  }
}

void MonitoringController::Reset() {
  std::lock_guard restart(restart_mutex_);
  StopProcessors();
}

void MonitoringController::ResetWith(const types::DevicesList& devices) {
  std::lock_guard restart(restart_mutex_);
  StopProcessors();
  std::lock_guard lock(mutex_);
  AddDevicesLocked(devices);
}

void MonitoringController::StopProcessors() {
  // Stopping waits for running polls, which may be waiting to queue their events, so the
  // processors leave the map first and are stopped without the lock.
  std::map<int64_t, Running> stopping;
  {
    std::lock_guard lock(mutex_);
    stopping.swap(processors_);
  }
  for (auto& [id, running] : stopping) {
    running.processor->Stop();
    if (running.task.joinable()) running.task.join();
  }
}

void MonitoringController::Start() {
  std::unique_lock lock(loop_mutex_);
  if (loop_running_ || stop_requested_) return;
  loop_running_ = true;

  auto next_tick = std::chrono::steady_clock::now() + options_.Timeout;
  while (true) {
    loop_waiting_ = true;
    loop_cv_.notify_all();
    loop_cv_.wait_until(lock, next_tick, [&] { return stop_requested_ || force_requested_; });
    loop_waiting_ = false;
    if (stop_requested_) break;
    const bool forced = force_requested_;
    force_requested_ = false;

    lock.unlock();
    const auto begin = std::chrono::steady_clock::now();
    // A forced cycle starts when asked for; only the timer's can fall behind.
    if (!forced) metrics::CycleStarted(begin - next_tick);
    RunMonitoring();
    metrics::CycleFinished(std::chrono::steady_clock::now() - begin);
    lock.lock();
    // The period counts from the end of a cycle, so cycles never overlap or pile up.
    next_tick = std::chrono::steady_clock::now() + options_.Timeout;
  }

  loop_running_ = false;
  loop_cv_.notify_all();
}

void MonitoringController::StartFanOut() {
  std::lock_guard lock(tasks_mutex_);
  // Claimed before the task runs, so a Close right after this call still waits for it.
  if (fanout_task_.joinable() || !ClaimFanOut()) return;
  fanout_task_ = std::thread([this] {
    NameThisThread("event-fanout");
    FanOut();
  });
}

void MonitoringController::StartTimer() {
  std::lock_guard lock(tasks_mutex_);
  if (timer_task_.joinable()) return;
  timer_task_ = std::thread([this] {
    NameThisThread("monitor-timer");
    Start();
  });
}

void MonitoringController::ForceAll() {
  std::unique_lock lock(loop_mutex_);
  const bool taken = loop_cv_.wait_for(
      lock, kForceWait, [&] { return loop_waiting_ && !force_requested_ && !stop_requested_; });
  if (!taken) {
    lock.unlock();
    logger_->Warn("Unable to force - possibly already forced");
    return;
  }
  force_requested_ = true;
  loop_cv_.notify_all();
}

void MonitoringController::RunMonitoring() {
  // The timer task must outlive a fault in one cycle; the next tick tries again.
  auto guarded = [&](std::string_view what, auto&& step) {
    try {
      step();
    } catch (const std::exception& e) {
      logger_->Error("monitoring cycle failed", {{"step", what}, {"error", e.what()}});
    } catch (...) {
      logger_->Error("monitoring cycle failed", {{"step", what}});
    }
  };

  guarded("force", [&] {
    std::lock_guard lock(mutex_);
    for (auto& [id, running] : processors_) running.processor->Force();
  });
  if (segment_processor_) guarded("segments", [&] { segment_processor_->UpdateSegmentsState(); });
  if (actions_processor_) guarded("actions", [&] { actions_processor_->ProcessActionsNoEvents(); });
}

bool MonitoringController::ClaimFanOut() {
  std::lock_guard lock(fanout_mutex_);
  if (fanout_running_) return false;
  fanout_running_ = true;
  return true;
}

void MonitoringController::ListenDevices() {
  if (ClaimFanOut()) FanOut();
}

void MonitoringController::FanOut() {
  // The fan-out is the one reader of a queue that every processor writes to, so it takes all
  // that is queued at once: one lock and one wake-up per batch rather than per event. Taken
  // one by one, a storm's hand-overs cost the reader more than it got of two busy cores, the
  // queue stayed full and processors dropped live events.
  std::vector<DeviceEventPtr> batch;
  while (events_->ReceiveAll(batch)) {
    try {
      Publish(batch);
    } catch (const std::exception& e) {
      logger_->Error("unable to publish device event", {{"error", e.what()}});
    }
  }
  std::lock_guard lock(fanout_mutex_);
  fanout_running_ = false;
  fanout_cv_.notify_all();
}

void MonitoringController::Publish(const std::vector<DeviceEventPtr>& events) {
  std::vector<types::EventsConsumerPtr> consumers;
  {
    std::lock_guard lock(consumers_mutex_);
    consumers = consumers_;
  }
  const bool debug = logger_->Enabled(log::Level::kDebug);
  std::vector<types::EventPtr> copies;
  for (const auto& consumer : consumers) {
    // Every consumer owns what it takes; the device parameters stay with the stored event.
    copies.clear();
    for (const auto& event : events) {
      if (!event) continue;
      auto copy = std::make_shared<types::DeviceStateEvent>();
      copy->Base() = event->Base();
      copy->DeviceID = event->DeviceID;
      copy->State = event->State;
      copies.push_back(std::move(copy));
    }
    const size_t offered = copies.size();
    // A full consumer holds the batch back for one bounded wait, not one per event.
    const size_t queued = consumer->WriteAll(copies);
    if (debug) {
      for (size_t i = 0; i < queued; ++i) {
        logger_->Debug("Device message published", {{"consumer", consumer->Uid()}});
      }
    }
    for (size_t i = queued; i < offered; ++i) {
      logger_->Error("Consumer is busy or closed",
                     WithFields(copies[i - queued]->LogFields(), {{"consumer", consumer->Uid()}}));
    }
  }
}

void MonitoringController::Close() {
  {
    std::lock_guard lock(mutex_);
    if (closed_) return;
    closed_ = true;
  }
  {
    std::unique_lock lock(loop_mutex_);
    stop_requested_ = true;
    loop_cv_.notify_all();
    loop_cv_.wait(lock, [&] { return !loop_running_; });
  }
  {
    std::lock_guard restart(restart_mutex_);
    StopProcessors();
  }
  events_->Close();
  {
    // Events already queued still reach the consumers: the list is emptied only after the
    // fan-out has passed them on (each write is bounded, so this wait is too).
    std::unique_lock lock(fanout_mutex_);
    fanout_cv_.wait(lock, [&] { return !fanout_running_; });
  }
  {
    std::lock_guard lock(consumers_mutex_);
    consumers_.clear();
  }
  JoinTasks();
}

void MonitoringController::JoinTasks() {
  std::lock_guard lock(tasks_mutex_);
  if (timer_task_.joinable()) timer_task_.join();
  if (fanout_task_.joinable()) fanout_task_.join();
}

}  // namespace norvane::processors::monitoring
