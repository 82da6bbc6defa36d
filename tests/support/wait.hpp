#pragma once

#include <chrono>
#include <functional>

namespace norvane::testing {

/// Polls `condition` until it holds or `bound` has passed; true when it held. Tests wait for
/// conditions with a generous bound instead of sleeping a fixed time.
bool WaitFor(const std::function<bool()>& condition,
             std::chrono::milliseconds bound = std::chrono::seconds(20));

}  // namespace norvane::testing
