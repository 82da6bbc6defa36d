/*
 * Keeps device answer texts per device id and view, bounded by kMaxEntries and kMaxBytes, and
 * evicts the oldest added entry when full. Every access takes mutex_, and bytes_ holds the summed
 * size of the kept answers, so Put, eviction and Clear each keep it in step with entries_.
 */
#include "api/device_answers.hpp"

#include <algorithm>

namespace norvane::api {
namespace {

std::size_t SizeOf(const DeviceAnswers::Text& answer) {
  return answer ? answer->size() : 0;
}

// The newline separates the id from the view. For example, id 7 with view "a" gives "7\na".
std::string KeyOf(int64_t id, std::string_view view) {
  std::string key = std::to_string(id);
  key += '\n';
  key += view;
  return key;
}

}  // namespace

std::optional<DeviceAnswers::Kept> DeviceAnswers::Find(int64_t id, std::string_view view) const {
  const std::string key = KeyOf(id, view);
  std::lock_guard lock(mutex_);
  auto it = entries_.find(key);
  if (it == entries_.end()) return std::nullopt;
  return it->second.kept;
}

void DeviceAnswers::Put(int64_t id, std::string_view view, DeviceAnswerInputs inputs, Text answer) {
  const std::size_t size = SizeOf(answer);
  // Null answers and answers larger than kMaxBytes are never kept.
  if (!answer || size > kMaxBytes) return;
  std::string key = KeyOf(id, view);
  std::lock_guard lock(mutex_);
  // A replaced entry is removed first, so its bytes are not counted twice and the new answer gets
  // a fresh, newest added number.
  if (auto it = entries_.find(key); it != entries_.end()) {
    bytes_ -= SizeOf(it->second.kept.Answer);
    entries_.erase(it);
  }
  MakeRoomLocked(size);
  entries_.emplace(std::move(key), Entry{Kept{std::move(inputs), std::move(answer)}, ++added_});
  bytes_ += size;
}

void DeviceAnswers::MakeRoomLocked(std::size_t incoming) {
  // Evicts until there is room for one more entry and the new size fits under kMaxBytes, or until
  // the cache is empty.
  while (!entries_.empty() && (entries_.size() >= kMaxEntries || bytes_ + incoming > kMaxBytes)) {
    // Only a full cache pays for the scan.
    auto oldest = std::ranges::min_element(entries_, {},
                                           [](const auto& entry) { return entry.second.added; });
    bytes_ -= SizeOf(oldest->second.kept.Answer);
    entries_.erase(oldest);
  }
}

void DeviceAnswers::Clear() {
  std::lock_guard lock(mutex_);
  entries_.clear();
  bytes_ = 0;
}

std::size_t DeviceAnswers::Size() const {
  std::lock_guard lock(mutex_);
  return entries_.size();
}

std::size_t DeviceAnswers::Bytes() const {
  std::lock_guard lock(mutex_);
  return bytes_;
}

}  // namespace norvane::api
