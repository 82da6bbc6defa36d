#pragma once

#include <cstdint>
#include <string>

#include "log/logger.hpp"

namespace norvane::types {

/// The API's request to perform an action on a device.
struct ActionRequest {
  std::string CommandName;
  /// From the request path, never from JSON.
  int64_t DeviceID = 0;

  log::Fields LogFields() const { return {{"action", CommandName}}; }
  friend bool operator==(const ActionRequest&, const ActionRequest&) = default;
};

struct ActionResponse {
  std::string Status;
  friend bool operator==(const ActionResponse&, const ActionResponse&) = default;
};

}  // namespace norvane::types
