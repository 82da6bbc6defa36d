#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace norvane::processors::monitoring {

/// A few tasks shared by the polls that hold no task of their own while their device answers
/// (thousands of ICMP hosts): a thread per host spent more on waking and switching between
/// threads than on the probes, and crowded out the threads that take the polls' events.
class PollWorkers {
 public:
  /// Starts `count` tasks (at least one) named `name`, `nice` levels below the caller.
  PollWorkers(size_t count, std::string name, int nice);
  /// Runs what was posted, then joins the tasks.
  ~PollWorkers();
  PollWorkers(const PollWorkers&) = delete;
  PollWorkers& operator=(const PollWorkers&) = delete;

  /// Runs `work` on one of the tasks, in the order posted when one task is free.
  void Post(std::function<void()> work);

 private:
  class Queue;
  std::unique_ptr<Queue> queue_;
  std::vector<std::thread> tasks_;
};

}  // namespace norvane::processors::monitoring
