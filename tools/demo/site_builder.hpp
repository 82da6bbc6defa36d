#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>

#include "sample_site.hpp"
#include "server_client.hpp"

namespace norvane::demo {

/// What the server assigned to the site's parts.
struct BuiltSite {
  std::map<std::string, int64_t, std::less<>> Controllers;  // by controller name
  std::map<std::string, int64_t, std::less<>> Ports;        // by port name
  int64_t Host = 0;
  std::map<std::string, int64_t, std::less<>> Segments;
  std::map<std::string, std::string, std::less<>> Rules;  // rule ids by name
  std::map<std::string, int64_t, std::less<>> Plans;
};

/// Builds `site` at the server through its REST interface, as an administrator would: gives the
/// simulator the controllers' schemes, adds the controllers (the server discovers their trees)
/// and the ICMP host, then segments, rules and plans with their backgrounds. `client` is logged
/// in; `simulator` is the simulator's base URL. The first failure ends the build.
Result<BuiltSite> BuildSite(const SampleSite& site, const ServerClient& client,
                            const std::string& simulator);

}  // namespace norvane::demo
