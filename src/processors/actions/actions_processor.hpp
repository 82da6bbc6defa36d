#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "log/logger.hpp"
#include "storage/storage.hpp"
#include "types/commands/command.hpp"
#include "types/events/events_consumer.hpp"

namespace norvane::processors::actions {

/// What a device that takes no actions, or that no longer exists, answers.
inline const Error kErrActionsNotSupported{"device doesn't support actions"};

/// The rule engine: notes the states that events report and, once per monitoring cycle, performs
/// the actions of the commands whose objects changed and whose conditions hold.
class Processor {
 public:
  /// `events` is the actions consumer, read by the listener; a null logger means the standard one.
  Processor(types::EventsConsumerPtr events, std::shared_ptr<storage::Storage> storage,
            log::LoggerPtr logger);
  /// Stops the listener task.
  ~Processor();
  Processor(const Processor&) = delete;
  Processor& operator=(const Processor&) = delete;

  /// Loads the stored device and segment states as the last-run states; the first failure.
  Status WarmUp();
  /// Starts the listener task, which runs until the consumer ends or the processor is destroyed.
  void Listen();
  /// One rule pass.
  void ProcessActionsNoEvents();
  /// Notes the state one event reports: the listener's step for each event it takes.
  void ProcessEvent(const types::Event& event);

 private:
  void ProcessEvents();
  void ProcessEvents(const std::vector<types::EventPtr>& events);
  /// Notes the state one event reports; the caller holds `events_mutex_`.
  void NoteLocked(const types::Event& event);
  void PerformAction(const types::Action& action, const log::Fields& fields);

  const types::EventsConsumerPtr events_;
  const std::shared_ptr<storage::Storage> storage_;
  const log::LoggerPtr logger_;

  // Guards the last-run maps; a pass holds it from the moment it takes the news to its end.
  std::mutex events_mutex_;
  types::DeviceStates last_run_devices_states_;
  types::SegmentStates last_run_segments_states_;
  // Guards the news, only while it is noted or taken: the listener never waits for a pass,
  // which reads every stored state and may call controllers. Taken after `events_mutex_`.
  std::mutex news_mutex_;
  types::DeviceStates received_devices_states_;
  types::SegmentStates received_segments_states_;

  std::atomic<bool> stopping_{false};
  std::thread listener_;
};

std::shared_ptr<Processor> New(types::EventsConsumerPtr events,
                               std::shared_ptr<storage::Storage> storage, log::LoggerPtr logger);

}  // namespace norvane::processors::actions
