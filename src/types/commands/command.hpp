#pragma once

#include <boost/json/fwd.hpp>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "log/logger.hpp"
#include "types/devices/state.hpp"
#include "types/segments/segment.hpp"
#include "util/error.hpp"
#include "util/time.hpp"

namespace norvane::types {

namespace object_types {
inline constexpr std::string_view kDevice = "device";
inline constexpr std::string_view kSegment = "segment";
}  // namespace object_types

/// Stored states a rule is evaluated against: device id to device state, segment id to segment
/// state.
using DeviceStates = std::map<int64_t, State>;
using SegmentStates = std::map<int64_t, SegmentState>;

/// One object in one state.
struct Condition {
  std::string ObjectType;
  int64_t ObjectID = 0;
  std::string ConditionState;

  /// Device states are lower-cased before the byte-exact comparison, segment states are not; a
  /// missing state counts as empty text; other object types never pass.
  bool Pass(const DeviceStates& devices, const SegmentStates& segments) const;
  /// "object_type==%s and object_id==%d and state==%s".
  std::string String() const;
  friend bool operator==(const Condition&, const Condition&) = default;
};

/// AND of conditions; an empty statement passes.
struct Statement : std::vector<Condition> {
  using std::vector<Condition>::vector;
  bool Pass(const DeviceStates& devices, const SegmentStates& segments) const;
  std::string String() const;
};

/// OR of statements; an empty expression does not pass.
struct Expression : std::vector<Statement> {
  using std::vector<Statement>::vector;
  bool Pass(const DeviceStates& devices, const SegmentStates& segments) const;
  std::string String() const;
};

/// OR of expressions, tried in order; no expressions never pass.
struct Expressions : std::vector<Expression> {
  using std::vector<Expression>::vector;
  bool Pass(const DeviceStates& devices, const SegmentStates& segments) const;
  /// The expressions' forms joined with " && ".
  std::string String() const;
};

/// One object a command refers to.
struct ObjectInfo {
  int64_t ObjectID = 0;
  std::string ObjectType;
  friend bool operator==(const ObjectInfo&, const ObjectInfo&) = default;
  friend auto operator<=>(const ObjectInfo&, const ObjectInfo&) = default;
};

/// A device performing one of its supported commands.
struct Action {
  int64_t DeviceID = 0;
  std::string Action;
  friend bool operator==(const types::Action&, const types::Action&) = default;
};

/// An automation rule: when the expressions hold, the actions are performed in order.
struct Command {
  /// Canonical UUID text, assigned when a command without one is stored.
  std::string ID;
  bool Enabled = false;
  std::string Name;
  std::string Description;
  types::Expressions Expressions;
  std::vector<types::Action> Actions;
  TimePoint CreatedAt{};
  TimePoint UpdatedAt{};

  /// True when at least one expression passes.
  bool Pass(const DeviceStates& devices, const SegmentStates& segments) const;
  /// The distinct objects the conditions refer to, in order of first appearance.
  std::vector<ObjectInfo> Objects() const;
  /// "name", and "expressions" when there is at least one.
  log::Fields LogFields() const;
};

boost::json::object ToJson(const Condition& condition);
Status FromJson(const boost::json::value& value, Condition& out);
boost::json::object ToJson(const ObjectInfo& info);
Status FromJson(const boost::json::value& value, ObjectInfo& out);
boost::json::object ToJson(const Action& action);
Status FromJson(const boost::json::value& value, Action& out);
/// The array of arrays of arrays of condition objects.
boost::json::array ToJson(const Expressions& expressions);
Status FromJson(const boost::json::value& value, Expressions& out);
/// The command document, also what storage keeps as command_json.
boost::json::object ToJson(const Command& command);
Status FromJson(const boost::json::value& value, Command& out);

}  // namespace norvane::types
