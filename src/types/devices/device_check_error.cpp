/*
 * Builds a device check error's message text and recovers a typed check error from inside a
 * general error.
 */
#include "types/devices/device_check_error.hpp"

namespace norvane::types {
namespace {

std::string CheckErrorText(const std::string& type, const std::optional<norvane::Error>& base) {
  std::string text = "Type: " + type;
  if (base) text += ", error: " + base->Message();
  return text;
}

}  // namespace

DeviceCheckError::DeviceCheckError(std::string type, std::optional<norvane::Error> base)
    : error_(CheckErrorText(type, base), type, base) {}

// The view wraps the error found by FindTyped as it is, without building new text.
std::optional<DeviceCheckError> DeviceCheckError::From(const norvane::Error& err) {
  auto typed = err.FindTyped();
  if (!typed) return std::nullopt;
  return DeviceCheckError(*typed);
}

}  // namespace norvane::types
