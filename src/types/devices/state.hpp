#pragma once

#include <compare>
#include <string>
#include <string_view>

namespace norvane::types {

/// A device or segment state word. Any text is a state; the words below are the vocabulary the
/// system produces, and texts outside it rank last.
class State {
 public:
  State() : value_("unknown") {}
  State(std::string value) : value_(std::move(value)) {}  // NOLINT: states are words
  State(std::string_view value) : value_(value) {}        // NOLINT
  State(const char* value) : value_(value) {}             // NOLINT

  /// Smaller wins: 0 for missed and device_unavailable ... 110 for unknown, 1000 outside.
  int Priority() const;
  /// Latched states: monitoring never leaves them by itself; they set the alarm flag.
  bool MustBeManuallySwitched() const;
  /// States a parent hands down to its whole sub-tree.
  bool RecursiveDown() const;
  /// "alarm", "malfunction" or "message", as shown to operators.
  std::string_view Category() const;

  const std::string& str() const { return value_; }
  bool empty() const { return value_.empty(); }
  friend bool operator==(const State&, const State&) = default;
  friend auto operator<=>(const State&, const State&) = default;

 private:
  std::string value_;
};

namespace states {
inline const State kMissed{"missed"};
inline const State kDeviceUnavailable{"device_unavailable"};
inline const State kBlockOpened{"block_opened"};
inline const State kAlarm{"alarm"};
inline const State kError{"error"};
inline const State kAlarmsDisabled{"alarms_disabled"};
inline const State kNormal{"normal"};
inline const State kDeactivated{"deactivated"};
inline const State kServiceMode{"service_mode"};
inline const State kUnknown{"unknown"};
}  // namespace states

}  // namespace norvane::types
