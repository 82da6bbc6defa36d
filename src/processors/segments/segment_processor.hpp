#pragma once

#include <memory>
#include <mutex>
#include <string_view>
#include <vector>

#include "log/logger.hpp"
#include "storage/storage.hpp"
#include "types/events/events_consumer.hpp"
#include "types/segments/segment.hpp"

namespace norvane::processors::segments {

/// Keeps segment states in line with the stored states of their members.
class SegmentProcessor {
 public:
  virtual ~SegmentProcessor() = default;
  virtual void AddConsumer(types::EventsConsumerPtr consumer) = 0;
  /// Empties the consumer list; the consumers are not closed.
  virtual void Close() = 0;
  /// Removes the last consumer with this identifier; it is not closed.
  virtual void RemoveConsumer(std::string_view uid) = 0;
  /// Recomputes one segment from `segment`; a change is written back into it.
  virtual void UpdateSegment(types::Segment& segment) = 0;
  /// Recomputes every stored segment.
  virtual void UpdateSegmentsState() = 0;
};

class SegmentProcessorImpl final : public SegmentProcessor {
 public:
  /// `input` is the segments consumer; it is held for its owner and never read here.
  SegmentProcessorImpl(std::shared_ptr<storage::Storage> storage, log::LoggerPtr logger,
                       types::EventsConsumerPtr input);

  void AddConsumer(types::EventsConsumerPtr consumer) override;
  void Close() override;
  void RemoveConsumer(std::string_view uid) override;
  void UpdateSegment(types::Segment& segment) override;
  void UpdateSegmentsState() override;

  /// Consumers registered now.
  size_t ConsumerCount();

 private:
  /// Brings one segment's state up to date from `states`, every device's stored state.
  void ProcessSegment(types::Segment& segment, const Result<types::DeviceStates>& states);
  void PublishEvent(const types::SegmentEvent& event);

  const std::shared_ptr<storage::Storage> storage_;
  const log::LoggerPtr logger_;
  const types::EventsConsumerPtr input_;

  // Guards the consumer list only; publishing works on a snapshot.
  std::mutex mutex_;
  std::vector<types::EventsConsumerPtr> consumers_;

  // Passes run on the timer task and on API tasks. Serialising them (and reading the segment's
  // current state inside the pass) keeps two passes from recording the same change twice.
  std::mutex pass_mutex_;
};

std::shared_ptr<SegmentProcessor> New(std::shared_ptr<storage::Storage> storage,
                                      log::LoggerPtr logger, types::EventsConsumerPtr input);

}  // namespace norvane::processors::segments
