#pragma once

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace norvane::api {

/// The error type strings of the API; a client reads them from "error_type".
namespace error_types {
inline constexpr std::string_view kUnauthorized = "unauthorized";
inline constexpr std::string_view kForbidden = "forbidden";
inline constexpr std::string_view kParseError = "parse_error";
inline constexpr std::string_view kIncorrectValue = "incorrect_value";
inline constexpr std::string_view kIncorrectID = "incorrect_id";
inline constexpr std::string_view kUnknownDeviceType = "unknown_device_type";
inline constexpr std::string_view kDeviceNotFound = "device_not_found";
inline constexpr std::string_view kUserNotFound = "user_not_found";
inline constexpr std::string_view kUserAlreadyExists = "user_already_exists";
inline constexpr std::string_view kEventNotFound = "event_not_found";
inline constexpr std::string_view kSegmentNotFound = "segment_not_found";
inline constexpr std::string_view kPlanNotFound = "plan_not_found";
inline constexpr std::string_view kStorageError = "storage_error";
inline constexpr std::string_view kCommandError = "command_error";
inline constexpr std::string_view kSubdevicesNotSupported = "subdevices_not_supported";
inline constexpr std::string_view kQ5InFindingMode = "err_q5_in_finding_mode";
inline constexpr std::string_view kDeviceAuthenticationFailed = "err_device_authentication_failed";
inline constexpr std::string_view kUnknownError = "unknown_error";
inline constexpr std::string_view kDeviceStateNotChanged = "err_device_state_not_changed";
inline constexpr std::string_view kDeviceStateStillNotNormal = "err_device_state_still_not_normal";
inline constexpr std::string_view kSegmentStateNotChanged = "err_segment_state_not_changed";
inline constexpr std::string_view kSegmentStateStillNotNormal =
    "err_segment_state_still_not_normal";
inline constexpr std::string_view kIncorrectPlanImage = "incorrect_plan_image";
inline constexpr std::string_view kUnsupportedFileFormat = "unsupported_file_format";
inline constexpr std::string_view kOSError = "os_error";
}  // namespace error_types

/// The error value of every API operation: a type from error_types, a message (may be empty)
/// and an optional payload. Immutable once made.
class SMError {
 public:
  SMError(std::string_view type, std::string message = {},
          std::optional<boost::json::value> payload = std::nullopt);

  const std::string& Type() const { return type_; }
  const std::string& Message() const { return message_; }
  const std::optional<boost::json::value>& Payload() const { return payload_; }

  /// "error_type: %s, message: %s, payload: %s"; for log entries only.
  std::string Error() const;
  /// Exactly "error_type", "message", "payload" in this order; payload null when absent.
  boost::json::object Map() const;

 private:
  std::string type_;
  std::string message_;
  std::optional<boost::json::value> payload_;
};

using SMErrorPtr = std::shared_ptr<const SMError>;

/// Shared values, compared by identity (pointer equality).
extern const SMErrorPtr ErrUnauthorized;
extern const SMErrorPtr ErrForbidden;

/// A fresh error value.
SMErrorPtr MakeError(std::string_view type, std::string message = {},
                     std::optional<boost::json::value> payload = std::nullopt);

template <class T>
using ApiResult = std::expected<T, SMErrorPtr>;
using ApiStatus = std::expected<void, SMErrorPtr>;

inline std::unexpected<SMErrorPtr> Fail(SMErrorPtr error) {
  return std::unexpected<SMErrorPtr>(std::move(error));
}
inline std::unexpected<SMErrorPtr> Fail(std::string_view type, std::string message = {}) {
  return Fail(MakeError(type, std::move(message)));
}

}  // namespace norvane::api
