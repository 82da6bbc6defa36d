#include "app/startup.hpp"

namespace norvane::app {

// The HTTP server is wired here once it exists.
StartupStatus StartHTTPAPI(Environment&) {
  return {};
}

}  // namespace norvane::app
