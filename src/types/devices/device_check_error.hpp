#pragma once

#include <optional>
#include <string>

#include "util/error.hpp"

namespace norvane::types {

namespace check_error_types {
inline constexpr std::string_view kDeviceUnavailable = "device_unavailable";
inline constexpr std::string_view kIcmpUnstableConnection = "icmp_unstable_connection";
}  // namespace check_error_types

/// The typed error a device check may return beside its state message. It is an ordinary
/// `Error` carrying the type as its tag and the base error as its cause, so it travels through
/// Result and Wrap like any other error; this view gives back the two fields.
class DeviceCheckError {
 public:
  /// Text "Type: <type>, error: <base>" or, without a base error, "Type: <type>".
  DeviceCheckError(std::string type, std::optional<norvane::Error> base);

  /// The device check error inside `err` (itself or a cause it wraps), if there is one.
  static std::optional<DeviceCheckError> From(const norvane::Error& err);

  std::string Error() const { return error_.Message(); }
  const std::string& ErrorType() const { return error_.Type(); }
  std::optional<norvane::Error> BaseError() const { return error_.Cause(); }
  /// The error value itself, for returning it.
  const norvane::Error& AsError() const { return error_; }

 private:
  explicit DeviceCheckError(norvane::Error err) : error_(std::move(err)) {}
  norvane::Error error_;
};

}  // namespace norvane::types
