#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "types/events/event.hpp"
#include "types/sessions/session.hpp"

namespace norvane::api::ws {

/// What decides how an event looks to a user: the same text for every session whose user sees
/// the same devices and segments.
std::string ViewOf(const types::Session& session);

/// The text sent for one event, shared by every connection of the same view: the first
/// connection that asks builds it, the others take it, so hundreds of screens cost one read of
/// the event's object per view. Lines are kept for a short while only.
class EventLines {
 public:
  /// Null: the event is not sent to this view.
  using Line = std::shared_ptr<const std::string>;
  using Builder = std::function<Line()>;

  static constexpr std::chrono::seconds kKeep{5};
  static constexpr std::size_t kMaxEntries = 4096;
  static constexpr std::size_t kMaxBytes = 16 << 20;

  /// The line of `event` for `view`: built by `build` unless it is built or being built
  /// already, then that one (waiting for it). An event without an identifier is never shared.
  /// An exception of `build` reaches every caller waiting for that line.
  Line Get(const types::Event& event, std::string_view view, const Builder& build);

  /// Lines built so far.
  uint64_t Builds() const;

 private:
  struct Entry {
    std::shared_future<Line> line;
    std::chrono::steady_clock::time_point made;
    std::size_t bytes = 0;
  };

  void PruneLocked(std::chrono::steady_clock::time_point now);

  mutable std::mutex mutex_;
  std::map<std::string, Entry, std::less<>> entries_;
  // Keys in the order they were made, for pruning the oldest first.
  std::deque<std::string> order_;
  std::size_t bytes_ = 0;
  uint64_t builds_ = 0;
};

}  // namespace norvane::api::ws
