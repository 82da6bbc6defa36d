#include "types/devices/state.hpp"

#include <array>

namespace norvane::types {
namespace {

struct Rule {
  std::string_view state;
  int priority;
  bool manual;
  bool recursive;
  std::string_view category;
};

constexpr std::array<Rule, 10> kRules{{
    {"missed", 0, false, true, "malfunction"},
    {"device_unavailable", 0, false, true, "malfunction"},
    {"block_opened", 1, true, false, "alarm"},
    {"alarm", 2, true, false, "alarm"},
    {"error", 3, true, true, "malfunction"},
    {"alarms_disabled", 99, false, true, "message"},
    {"normal", 100, false, false, "message"},
    {"deactivated", 101, false, true, "message"},
    {"service_mode", 102, false, true, "message"},
    {"unknown", 110, false, false, "message"},
}};

// Texts outside the vocabulary are not produced by the system; ranked last and latched so a
// stray stored value is never silently replaced.
constexpr Rule kOther{"", 1000, true, false, "message"};

const Rule& Find(std::string_view state) {
  for (const auto& r : kRules) {
    if (r.state == state) return r;
  }
  return kOther;
}

}  // namespace

int State::Priority() const {
  return Find(value_).priority;
}
bool State::MustBeManuallySwitched() const {
  return Find(value_).manual;
}
bool State::RecursiveDown() const {
  return Find(value_).recursive;
}
std::string_view State::Category() const {
  return Find(value_).category;
}

}  // namespace norvane::types
