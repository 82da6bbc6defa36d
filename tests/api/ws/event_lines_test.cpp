#include "api/ws/event_lines.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <latch>
#include <thread>
#include <vector>

#include "api/api_test_base.hpp"

namespace norvane::api::ws {
namespace {

using testing::SessionOf;

TEST(ViewOf, SameListsInAnyOrderAreOneView) {
  EXPECT_EQ(ViewOf(SessionOf("admin", {1})), ViewOf(SessionOf("admin", {2}, {3})));
  EXPECT_EQ(ViewOf(SessionOf("operator", {3, 1, 1}, {7, 5})),
            ViewOf(SessionOf("operator", {1, 3}, {5, 7})));
  // Devices and segments are told apart, and an operator never shares an admin's view.
  EXPECT_NE(ViewOf(SessionOf("operator", {1}, {})), ViewOf(SessionOf("operator", {}, {1})));
  EXPECT_NE(ViewOf(SessionOf("operator", {1})), ViewOf(SessionOf("operator", {1, 2})));
  EXPECT_NE(ViewOf(SessionOf("operator")), ViewOf(SessionOf("admin")));
  EXPECT_NE(ViewOf(types::Session{}), ViewOf(SessionOf("admin")));
}

/// What a producer hands each consumer: its own copy of the event.
types::EventPtr CopyOf(const types::DeviceStateEvent& event) {
  auto copy = std::make_shared<types::DeviceStateEvent>();
  copy->Base() = event.Base();
  copy->DeviceID = event.DeviceID;
  copy->State = event.State;
  return copy;
}

TEST(EventLines, OneBuildPerEventAndView) {
  EventLines lines;
  auto event = types::NewStateEvent(7, "alarm", "device_alarm", std::nullopt);
  std::atomic<int> builds{0};
  auto build = [&] {
    ++builds;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    return std::make_shared<const std::string>("line\n");
  };

  constexpr int kScreens = 8;
  std::latch start(kScreens);
  std::vector<EventLines::Line> got(kScreens);
  std::vector<std::thread> screens;
  for (int i = 0; i < kScreens; ++i) {
    screens.emplace_back([&, i] {
      start.arrive_and_wait();
      got[i] = lines.Get(*CopyOf(*event), "admin", build);
    });
  }
  for (auto& t : screens) t.join();
  EXPECT_EQ(builds.load(), 1) << "screens of one view wait for the line being built";
  for (const auto& line : got) EXPECT_EQ(line, got.front());

  EXPECT_NE(lines.Get(*event, "devices:7,;segments:", build), got.front());
  EXPECT_EQ(builds.load(), 2) << "another view builds its own";

  // A view that may not see the object shares that too.
  int hidden_builds = 0;
  auto hidden = [&] {
    ++hidden_builds;
    return EventLines::Line();
  };
  EXPECT_EQ(lines.Get(*event, "none", hidden), nullptr);
  EXPECT_EQ(lines.Get(*CopyOf(*event), "none", hidden), nullptr);
  EXPECT_EQ(hidden_builds, 1);

  // Without an identifier two events cannot be told apart: nothing is shared.
  auto anonymous = types::NewStateEvent(7, "alarm", "device_alarm", std::nullopt);
  anonymous->Base().UUID = "unknown";
  lines.Get(*anonymous, "admin", build);
  lines.Get(*anonymous, "admin", build);
  EXPECT_EQ(builds.load(), 4);
}

}  // namespace
}  // namespace norvane::api::ws
