#pragma once

#include <memory>
#include <string>
#include <vector>

#include "log/logger.hpp"
#include "util/time.hpp"

namespace norvane::app {

/// A component that is closed at shutdown.
class Breaker {
 public:
  virtual ~Breaker() = default;
  virtual void Close() = 0;
};

/// One entry of the shutdown list; `Name` appears in the "stopped %s" log line.
struct BreakerDescr {
  std::string Name;
  std::shared_ptr<app::Breaker> Breaker;
};

/// Adapts any component with a `Close()` operation, so components need not know this interface.
template <class T>
std::shared_ptr<Breaker> BreakerOf(std::shared_ptr<T> component) {
  class Adapter : public Breaker {
   public:
    explicit Adapter(std::shared_ptr<T> c) : c_(std::move(c)) {}
    void Close() override { c_->Close(); }

   private:
    std::shared_ptr<T> c_;
  };
  return std::make_shared<Adapter>(std::move(component));
}

enum class ShutdownOutcome { kStopped, kAborted };

/// Closes the entries one after another, first to last, on a worker task of its own, logging
/// "stopped <Name>" after each. Waits for the worker, or for at most `delay` when it is greater
/// than zero; on kAborted the worker goes on in the background, so the caller must end the
/// process without destroying what the entries use.
ShutdownOutcome Shutdown(std::vector<BreakerDescr> list, Duration delay, log::LoggerPtr logger);

}  // namespace norvane::app
