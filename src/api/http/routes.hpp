#pragma once

#include <vector>

#include "api/http/router.hpp"

namespace norvane::api::http {

/// Every route the server answers, in matching order; the debug pages only with `debug`,
/// "/metrics" only with `metrics`.
std::vector<Route> RouteTable(bool debug, bool metrics = true);

}  // namespace norvane::api::http
