/*
 * Implements the API error value: its text for logs, its JSON object form, the two shared errors
 * that carry no message, and the factory that makes a fresh error for each failure.
 */
#include "api/sm_error.hpp"

#include <boost/json/serialize.hpp>

namespace norvane::api {

SMError::SMError(std::string_view type, std::string message,
                 std::optional<boost::json::value> payload)
    : type_(type), message_(std::move(message)), payload_(std::move(payload)) {}

std::string SMError::Error() const {
  std::string text = "error_type: ";
  text.append(type_).append(", message: ").append(message_).append(", payload: ");
  // An absent payload prints as "<nil>"; a present one prints as serialized JSON.
  text.append(payload_ ? boost::json::serialize(*payload_) : "<nil>");
  return text;
}

boost::json::object SMError::Map() const {
  boost::json::object map;
  map["error_type"] = type_;
  map["message"] = message_;
  map["payload"] = payload_ ? *payload_ : boost::json::value(nullptr);
  return map;
}

// Each is made once. A pointer comparison with these matches only these objects, never a MakeError
// result of the same type, since that is a new allocation.
const SMErrorPtr ErrUnauthorized = std::make_shared<const SMError>(error_types::kUnauthorized);
const SMErrorPtr ErrForbidden = std::make_shared<const SMError>(error_types::kForbidden);

SMErrorPtr MakeError(std::string_view type, std::string message,
                     std::optional<boost::json::value> payload) {
  return std::make_shared<const SMError>(type, std::move(message), std::move(payload));
}

}  // namespace norvane::api
