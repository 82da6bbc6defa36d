/*
 * Polls a condition every 5 ms until it holds or the deadline passes.
 */
#include "support/wait.hpp"

#include <thread>

namespace norvane::testing {

bool WaitFor(const std::function<bool()>& condition, std::chrono::milliseconds bound) {
  auto deadline = std::chrono::steady_clock::now() + bound;
  while (true) {
    // The condition is checked before the deadline, so even a zero bound tests it once.
    if (condition()) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

}  // namespace norvane::testing
