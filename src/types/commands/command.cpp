/*
 * Evaluates and serialises automation commands. A Command holds Expressions; each Expression is a
 * list of Statements, and each Statement a list of Conditions. Pass checks every Condition against
 * the current device and segment states, combines Conditions with AND, and combines Statements and
 * Expressions with OR. ToJson writes the nesting as arrays inside arrays. FromJson reads the same
 * shape through ReadArray, so a malformed element leaves the target list unchanged. Objects and
 * LogFields give the distinct objects referred to and a readable form of the logic for logging.
 */
#include "types/commands/command.hpp"

#include <algorithm>
#include <boost/json.hpp>

#include "util/json.hpp"

namespace norvane::types {
namespace bj = boost::json;

namespace {

std::string Lower(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) {
    // ASCII only; other bytes pass through unchanged.
    return static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  });
  return out;
}

// Each part is wrapped as "<text so far> (<part>)", with `separator` appended between parts.
template <class List>
std::string JoinWrapped(const List& parts, std::string_view separator) {
  std::string out;
  // For parts c1 and c2 with separator " AND " the result is " (c1) AND  (c2)", with a leading
  // space and a doubled space.
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out += separator;
    out += " (";
    out += parts[i].String();
    out += ')';
  }
  return out;
}

// Reads an array, each element with `read`; null empties the list.
template <class List, class ReadItem>
Status ReadArray(const bj::value& value, std::string_view what, List& out, ReadItem read) {
  // A JSON null yields an empty list rather than an error.
  if (value.is_null()) {
    out.clear();
    return Ok();
  }
  if (!value.is_array()) return Fail(std::string(what) + ": expected an array");
  // The list is built separately and assigned only on success, so a failing element leaves out
  // unchanged.
  List list;
  list.reserve(value.get_array().size());
  for (const auto& item : value.get_array()) {
    typename List::value_type element{};
    if (auto st = read(item, element); !st) return st;
    list.push_back(std::move(element));
  }
  out = std::move(list);
  return Ok();
}

}  // namespace

bool Condition::Pass(const DeviceStates& devices, const SegmentStates& segments) const {
  if (ObjectType == object_types::kDevice) {
    auto it = devices.find(ObjectID);
    // Device states are lowercased before comparing, but ConditionState is not. So only a
    // lowercase ConditionState can match. A device with no known state has the empty string as
    // state.
    std::string state = it == devices.end() ? std::string() : Lower(it->second.str());
    return state == ConditionState;
  }
  if (ObjectType == object_types::kSegment) {
    auto it = segments.find(ObjectID);
    const std::string empty;
    const std::string& state = it == segments.end() ? empty : it->second;
    return state == ConditionState;
  }
  // An unknown object type never passes.
  return false;
}

std::string Condition::String() const {
  return "object_type==" + ObjectType + " and object_id==" + std::to_string(ObjectID) +
         " and state==" + ConditionState;
}

bool Statement::Pass(const DeviceStates& devices, const SegmentStates& segments) const {
  // An empty statement passes, because all_of of nothing is true.
  return std::all_of(begin(), end(), [&](const Condition& c) { return c.Pass(devices, segments); });
}

std::string Statement::String() const {
  return JoinWrapped(*this, " AND ");
}

bool Expression::Pass(const DeviceStates& devices, const SegmentStates& segments) const {
  // An empty expression fails, because any_of of nothing is false.
  return std::any_of(begin(), end(), [&](const Statement& s) { return s.Pass(devices, segments); });
}

std::string Expression::String() const {
  return JoinWrapped(*this, " OR ");
}

bool Expressions::Pass(const DeviceStates& devices, const SegmentStates& segments) const {
  // Any passing expression is enough, although String joins them with " && ". A command with no
  // expressions never passes.
  return std::any_of(begin(), end(),
                     [&](const Expression& e) { return e.Pass(devices, segments); });
}

std::string Expressions::String() const {
  std::string out;
  for (std::size_t i = 0; i < size(); ++i) {
    if (i > 0) out += " && ";
    out += (*this)[i].String();
  }
  return out;
}

bool Command::Pass(const DeviceStates& devices, const SegmentStates& segments) const {
  return Expressions.Pass(devices, segments);
}

std::vector<ObjectInfo> Command::Objects() const {
  std::vector<ObjectInfo> out;
  for (const auto& expression : Expressions) {
    for (const auto& statement : expression) {
      for (const auto& c : statement) {
        ObjectInfo info{c.ObjectID, c.ObjectType};
        // Keeps only the first occurrence of each (id, type) pair, in order of appearance. The
        // linear search makes this quadratic in the number of conditions.
        if (std::find(out.begin(), out.end(), info) == out.end()) out.push_back(std::move(info));
      }
    }
  }
  return out;
}

log::Fields Command::LogFields() const {
  log::Fields f{{"name", Name}};
  // An empty expression list adds no "expressions" field.
  if (!Expressions.empty()) f.emplace_back("expressions", Expressions.String());
  return f;
}

bj::object ToJson(const Condition& c) {
  return bj::object{{"object_type", c.ObjectType},
                    {"object_id", c.ObjectID},
                    {"condition_state", c.ConditionState}};
}

Status FromJson(const bj::value& value, Condition& out) {
  auto obj = jsonio::AsObject(value, "condition");
  if (!obj) return Fail(obj.error());
  jsonio::MemberReader read(**obj);
  read("object_type", out.ObjectType)("object_id", out.ObjectID)("condition_state",
                                                                 out.ConditionState);
  // Reader errors are prefixed with "condition" so a failure names its level.
  if (!read.Status()) return Wrap("condition", read.Status().error());
  return Ok();
}

bj::object ToJson(const ObjectInfo& info) {
  return bj::object{{"object_id", info.ObjectID}, {"object_type", info.ObjectType}};
}

Status FromJson(const bj::value& value, ObjectInfo& out) {
  auto obj = jsonio::AsObject(value, "object");
  if (!obj) return Fail(obj.error());
  // Unlike the other readers, errors here are not prefixed.
  return jsonio::MemberReader(**obj)("object_id", out.ObjectID)("object_type", out.ObjectType)
      .Status();
}

bj::object ToJson(const Action& a) {
  return bj::object{{"device_id", a.DeviceID}, {"action", a.Action}};
}

Status FromJson(const bj::value& value, Action& out) {
  auto obj = jsonio::AsObject(value, "action");
  if (!obj) return Fail(obj.error());
  jsonio::MemberReader read(**obj);
  read("device_id", out.DeviceID)("action", out.Action);
  if (!read.Status()) return Wrap("action", read.Status().error());
  return Ok();
}

bj::array ToJson(const Expressions& expressions) {
  bj::array out;
  for (const auto& expression : expressions) {
    bj::array statements;
    for (const auto& statement : expression) {
      bj::array conditions;
      for (const auto& c : statement) conditions.emplace_back(ToJson(c));
      statements.emplace_back(std::move(conditions));
    }
    out.emplace_back(std::move(statements));
  }
  return out;
}

Status FromJson(const bj::value& value, Expressions& out) {
  // Each lambda reads one level, so ReadArray recurses down through expressions, statements and
  // conditions.
  auto read_condition = [](const bj::value& v, Condition& c) { return FromJson(v, c); };
  auto read_statement = [&](const bj::value& v, Statement& s) {
    return ReadArray(v, "statement", s, read_condition);
  };
  auto read_expression = [&](const bj::value& v, Expression& e) {
    return ReadArray(v, "expression", e, read_statement);
  };
  return ReadArray(value, "expressions", out, read_expression);
}

bj::object ToJson(const Command& c) {
  bj::object o;
  o["id"] = c.ID;
  o["enabled"] = c.Enabled;
  o["name"] = c.Name;
  o["description"] = c.Description;
  o["expressions"] = ToJson(c.Expressions);
  bj::array actions;
  for (const auto& a : c.Actions) actions.emplace_back(ToJson(a));
  o["actions"] = std::move(actions);
  o["created_at"] = jsonio::TimeValue(c.CreatedAt);
  o["updated_at"] = jsonio::TimeValue(c.UpdatedAt);
  return o;
}

Status FromJson(const bj::value& value, Command& out) {
  auto obj = jsonio::AsObject(value, "command");
  if (!obj) return Fail(obj.error());
  const bj::object& o = **obj;
  jsonio::MemberReader read(o);
  read("id", out.ID)("enabled", out.Enabled)("name", out.Name)("description", out.Description)(
      "created_at", out.CreatedAt)("updated_at", out.UpdatedAt);
  // Scalar members are checked first. If one fails, expressions and actions are left as they were.
  if (!read.Status()) return Wrap("command", read.Status().error());
  // A missing key keeps the current expressions, while null clears them.
  if (auto it = o.find("expressions"); it != o.end()) {
    if (auto st = FromJson(it->value(), out.Expressions); !st) return Wrap("command", st.error());
  }
  // Actions follow the same rule: a missing key keeps the list, null empties it.
  if (auto it = o.find("actions"); it != o.end()) {
    auto read_action = [](const bj::value& v, Action& a) { return FromJson(v, a); };
    if (auto st = ReadArray(it->value(), "actions", out.Actions, read_action); !st) {
      return Wrap("command", st.error());
    }
  }
  return Ok();
}

}  // namespace norvane::types
