#pragma once

#include <vector>

#include "api/http/router.hpp"

namespace norvane::api::http {

/// Every route the server answers, in matching order; the debug pages only with `debug`.
std::vector<Route> RouteTable(bool debug);

}  // namespace norvane::api::http
