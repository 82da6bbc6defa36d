/*
 * Derives each segment's state from the most decisive state among its devices, stores a segment
 * event and the new state when it changes, and hands a copy of the event to every registered
 * consumer. UpdateSegmentsState passes over all stored segments with one read of device states,
 * while UpdateSegment handles a single segment. pass_mutex_ keeps the two from running at once;
 * mutex_ guards only the consumer list.
 */
#include "processors/segments/segment_processor.hpp"

#include <algorithm>
#include <utility>

#include "metrics/metrics.hpp"
#include "processors/log_fields.hpp"
#include "processors/state_label.hpp"

namespace norvane::processors::segments {

// A null logger is replaced by a discarding one, so later log calls need no check.
SegmentProcessorImpl::SegmentProcessorImpl(std::shared_ptr<storage::Storage> storage,
                                           log::LoggerPtr logger, types::EventsConsumerPtr input)
    : storage_(std::move(storage)),
      logger_(logger ? std::move(logger) : log::Discard()),
      input_(std::move(input)) {}

std::shared_ptr<SegmentProcessor> New(std::shared_ptr<storage::Storage> storage,
                                      log::LoggerPtr logger, types::EventsConsumerPtr input) {
  return std::make_shared<SegmentProcessorImpl>(std::move(storage), std::move(logger),
                                                std::move(input));
}

void SegmentProcessorImpl::AddConsumer(types::EventsConsumerPtr consumer) {
  // A null consumer is ignored.
  if (!consumer) return;
  std::lock_guard lock(mutex_);
  consumers_.push_back(std::move(consumer));
}

void SegmentProcessorImpl::Close() {
  std::lock_guard lock(mutex_);
  consumers_.clear();
}

size_t SegmentProcessorImpl::ConsumerCount() {
  std::lock_guard lock(mutex_);
  return consumers_.size();
}

void SegmentProcessorImpl::RemoveConsumer(std::string_view uid) {
  std::lock_guard lock(mutex_);
  // Searched from the back, so when several consumers share a uid, the most recently added one is
  // removed, one per call.
  auto it = std::find_if(consumers_.rbegin(), consumers_.rend(),
                         [&](const types::EventsConsumerPtr& c) { return c->Uid() == uid; });
  // std::next(it).base() yields the forward iterator at the same element the reverse iterator
  // points to.
  if (it != consumers_.rend()) consumers_.erase(std::next(it).base());
}

void SegmentProcessorImpl::UpdateSegment(types::Segment& segment) {
  std::lock_guard pass(pass_mutex_);
  // The record may have been read before a timer pass stored a new state; the stored state is
  // the one to compare with, or the change would be recorded a second time.
  if (auto stored = storage_->SegmentsStorage().GetSegment(segment.ID); stored && *stored) {
    segment.State = (*stored)->State;
  }
  ProcessSegment(segment, storage_->DeviceStorage().GetDevicesStates());
}

void SegmentProcessorImpl::UpdateSegmentsState() {
  std::lock_guard pass(pass_mutex_);
  auto segments = storage_->SegmentsStorage().GetSegments();
  if (!segments) {
    logger_->Error("unable to get segments to process update", {{"error", segments.error()}});
    return;
  }
  // With no segments, the read of device states is skipped.
  if (segments->empty()) return;
  // One read of every device's state serves the whole pass. Read per segment, a site with many
  // segments spent its cycle reading the same table again and again, and the cycle's length
  // adds to every device's poll period.
  const auto states = storage_->DeviceStorage().GetDevicesStates();
  for (const auto& segment : *segments) {
    if (segment) ProcessSegment(*segment, states);
  }
}

void SegmentProcessorImpl::ProcessSegment(types::Segment& segment,
                                          const Result<types::DeviceStates>& states) {
  const log::Fields fields = segment.LogFields();

  // A failed state read leaves the segment unchanged; in a full pass every segment logs the same
  // error.
  if (!states) {
    logger_->Error("unable to get devices states", WithFields(fields, {{"error", states.error()}}));
    return;
  }

  types::State decisive = types::states::kUnknown;
  std::optional<int64_t> decisive_device;
  for (int64_t id : segment.DeviceIDs) {
    auto it = states->find(id);
    logger_->Debug("device state " + (it != states->end() ? it->second.str() : std::string()),
                   fields);
    if (it == states->end()) continue;
    // Starting from unknown, a device becomes decisive only with a lower Priority value, so on
    // ties the first device in DeviceIDs wins; a segment whose devices are all missing keeps
    // unknown and has no decisive device.
    if (it->second != decisive && it->second.Priority() < decisive.Priority()) {
      decisive = it->second;
      decisive_device = id;
    }
  }

  const types::SegmentState new_state = types::SegmentStateByDeviceState(decisive);
  if (new_state == segment.State) {
    logger_->Debug("Skipping segment event - already processed", fields);
    return;
  }

  std::optional<types::DeviceEventParameters> params;
  // With no decisive device the event carries no parameters; a failed device read is only logged,
  // and the event is still stored.
  if (decisive_device) {
    auto device = storage_->DeviceStorage().GetDevice(*decisive_device);
    if (!device) {
      logger_->Error("unable to get device after segment state change",
                     WithFields(fields, {{"device_id", static_cast<long long>(*decisive_device)},
                                         {"error", device.error()}}));
    } else {
      params = types::NewDeviceEventParameters(device->get());
    }
  }

  auto event = types::NewSegmentEvent(segment.ID, segment.Name, new_state, std::move(params));

  metrics::StateChanged("segment", StateLabel(new_state));
  Status stored = storage_->EventsStorage().AddSegmentStateEvent(*event);
  // The segment's state is written only after its event is stored; if that write fails, the event
  // stays stored while the record keeps its old state, so a later pass finds the change again.
  if (stored) {
    metrics::EventStored("segment");
    stored = storage_->SegmentsStorage().UpdateSegmentState(segment.ID, new_state);
  }
  if (!stored) {
    logger_->Error("Unable store segment event",
                   WithFields(event->LogFields(), {{"error", stored.error()}}));
    return;
  }

  // The in-memory state changes only after both writes succeeded.
  segment.State = new_state;
  logger_->Warn("segment state changed", event->LogFields());
  PublishEvent(*event);
}

void SegmentProcessorImpl::PublishEvent(const types::SegmentEvent& event) {
  std::vector<types::EventsConsumerPtr> consumers;
  {
    std::lock_guard lock(mutex_);
    // Copied under the lock so that WriteTo runs without holding mutex_; a consumer added or
    // removed meanwhile affects only later events.
    consumers = consumers_;
  }
  for (const auto& consumer : consumers) {
    // Every consumer owns what it takes; name and device parameters stay with the stored event.
    auto copy = std::make_shared<types::SegmentEvent>();
    copy->Base() = event.Base();
    copy->SegmentID = event.SegmentID;
    copy->State = event.State;
    // A refused write is only logged; the remaining consumers still get their copies.
    if (consumer->WriteTo(std::move(copy))) {
      logger_->Debug("Segment message published", {{"consumer", consumer->Uid()}});
    } else {
      logger_->Warn("Consumer is busy or closed", {{"consumer", consumer->Uid()}});
    }
  }
}

}  // namespace norvane::processors::segments
