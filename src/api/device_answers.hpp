#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace norvane::api {

/// Everything a device answer was built from besides the device id and the user's view: the
/// version of the cached tree and the scheme version of every controller whose connector the
/// statuses of the tree were read from.
struct DeviceAnswerInputs {
  uint64_t TreeVersion = 0;
  /// Controller id and its scheme version, read before the statuses.
  std::vector<std::pair<int64_t, uint64_t>> Schemes;
  friend bool operator==(const DeviceAnswerInputs&, const DeviceAnswerInputs&) = default;
};

/// Finished answers of the device read (the JSON text), one per device and view, so that
/// repeated reads of an unchanged tree skip copying, refreshing, pruning and serialising it.
/// The caller decides whether a kept answer still holds by comparing its inputs with the
/// current ones; a kept answer is replaced, never changed. Bounded in entries and bytes (the
/// oldest go first). Thread-safe.
class DeviceAnswers {
 public:
  using Text = std::shared_ptr<const std::string>;

  struct Kept {
    DeviceAnswerInputs Inputs;
    Text Answer;
  };

  static constexpr std::size_t kMaxEntries = 512;
  static constexpr std::size_t kMaxBytes = 32 << 20;

  /// The answer kept for the device in this view, whatever its inputs.
  std::optional<Kept> Find(int64_t id, std::string_view view) const;
  /// Keeps `answer` for the device in this view, replacing what was kept; an answer larger than
  /// the byte bound is not kept.
  void Put(int64_t id, std::string_view view, DeviceAnswerInputs inputs, Text answer);
  /// Forgets every answer.
  void Clear();

  std::size_t Size() const;
  std::size_t Bytes() const;

 private:
  struct Entry {
    Kept kept;
    uint64_t added = 0;
  };
  /// Drops the oldest entries until one more of `incoming` bytes fits.
  void MakeRoomLocked(std::size_t incoming);

  mutable std::mutex mutex_;
  std::map<std::string, Entry, std::less<>> entries_;
  std::size_t bytes_ = 0;
  uint64_t added_ = 0;
};

}  // namespace norvane::api
