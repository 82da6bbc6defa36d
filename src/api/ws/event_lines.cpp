/*
 * Shares the text built for an event among every connection whose user sees the same devices and
 * segments. ViewOf turns a session into a view key from sorted, deduplicated id lists, so equal
 * sets give equal keys. Get keys each line by event identifier and view; the first caller installs
 * a promise-backed future and builds outside the lock, while later callers wait on that future.
 * Entries live in a map alongside a deque kept in creation order, and every Get prunes from the
 * oldest end.
 */
#include "api/ws/event_lines.hpp"

#include <algorithm>
#include <vector>

#include "api/visibility.hpp"

namespace norvane::api::ws {
namespace {

// Takes the ids by value so it can sort a copy. For example, {5,3,5} appends "3,5,".
void AppendSorted(std::string& out, std::vector<int64_t> ids) {
  std::ranges::sort(ids);
  auto [first, last] = std::ranges::unique(ids);
  ids.erase(first, last);
  for (int64_t id : ids) {
    out += std::to_string(id);
    out += ',';
  }
}

}  // namespace

std::string ViewOf(const types::Session& session) {
  if (IsAdmin(session)) return "admin";
  if (!session.User || !session.User->AccessConfig) return "none";
  const auto& access = *session.User->AccessConfig;
  std::string view = "devices:";
  AppendSorted(view, access.AllowedDeviceIDs);
  view += ";segments:";
  AppendSorted(view, access.AllowedSegmentIDs);
  return view;
}

EventLines::Line EventLines::Get(const types::Event& event, std::string_view view,
                                 const Builder& build) {
  const std::string& uuid = event.Base().UUID;
  // Without an identifier there is no key to share, so each call builds and counts a build.
  if (uuid.empty() || uuid == "unknown") {
    {
      std::lock_guard lock(mutex_);
      ++builds_;
    }
    return build();
  }
  std::string key = uuid;
  // The newline separates identifier and view, giving "uuid\nview" as the key.
  key += '\n';
  key += view;

  std::promise<Line> promise;
  std::shared_future<Line> building;
  {
    std::lock_guard lock(mutex_);
    const auto now = std::chrono::steady_clock::now();
    PruneLocked(now);
    if (auto it = entries_.find(key); it != entries_.end()) {
      building = it->second.line;
    } else {
      // The entry is inserted, and counted as built, before the build runs, so concurrent callers
      // find it and wait.
      entries_.emplace(key, Entry{promise.get_future().share(), now, 0});
      order_.push_back(key);
      ++builds_;
    }
  }
  // Another connection of this view builds it; waited for outside the lock.
  if (building.valid()) return building.get();

  Line line;
  try {
    line = build();
  } catch (...) {
    promise.set_exception(std::current_exception());
    throw;
  }
  promise.set_value(line);
  // A null line, meaning the event is not sent to this view, adds no bytes. If the entry was
  // pruned meanwhile, nothing is counted.
  if (line) {
    std::lock_guard lock(mutex_);
    if (auto it = entries_.find(key); it != entries_.end() && it->second.bytes == 0) {
      it->second.bytes = line->size();
      bytes_ += line->size();
    }
  }
  return line;
}

uint64_t EventLines::Builds() const {
  std::lock_guard lock(mutex_);
  return builds_;
}

void EventLines::PruneLocked(std::chrono::steady_clock::time_point now) {
  while (!order_.empty()) {
    auto it = entries_.find(order_.front());
    if (it != entries_.end()) {
      const bool expired = now - it->second.made > kKeep;
      // Pruning stops at the oldest entry that is still young while the count and byte limits
      // hold. Erasing an entry still being built leaves its builder and waiters their future, but
      // later callers build again.
      if (!expired && entries_.size() < kMaxEntries && bytes_ <= kMaxBytes) return;
      bytes_ -= it->second.bytes;
      entries_.erase(it);
    }
    order_.pop_front();
  }
}

}  // namespace norvane::api::ws
