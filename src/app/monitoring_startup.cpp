#include "app/startup.hpp"

namespace norvane::app {

// The storage and the monitoring components are wired here once they exist.
StartupStatus StartMonitoring(Environment&) {
  return {};
}

}  // namespace norvane::app
