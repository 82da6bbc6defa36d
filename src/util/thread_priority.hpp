#pragma once

#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

namespace norvane {

/// Lowers the calling thread's scheduling priority by `steps` nice levels (to 19 at most); the
/// rest of the process keeps its own. Any thread may lower its own priority, so this works
/// without privileges (a service usually cannot raise one).
inline void LowerThisThreadPriority(int steps) {
  const auto tid = static_cast<id_t>(::gettid());
  errno = 0;
  const int current = ::getpriority(PRIO_PROCESS, tid);
  if (current == -1 && errno != 0) return;
  ::setpriority(PRIO_PROCESS, tid, std::min(19, current + steps));
}

}  // namespace norvane
