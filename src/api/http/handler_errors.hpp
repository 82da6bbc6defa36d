#pragma once

#include <string>
#include <string_view>
#include <utility>

#include "api/http/response.hpp"
#include "api/sm_error.hpp"

/// The error answers that the handlers of several route groups share.
namespace norvane::api::http::handlers {

/// 400 with a fresh error of `type`.
inline Response BadRequest(std::string_view type, std::string message = {}) {
  return FinishError(bhttp::status::bad_request, MakeError(type, std::move(message)));
}

/// A processor error that the route maps to no particular status.
inline Response ServerError(const SMErrorPtr& error) {
  return FinishError(bhttp::status::internal_server_error, error);
}

/// The alarm-reset outcomes: 506 for a state that never changed, 508 for one that settled
/// elsewhere than "normal"; any other error is a 500.
inline Response AlarmResetError(const SMErrorPtr& error, std::string_view not_changed,
                                std::string_view still_not_normal) {
  if (error && error->Type() == not_changed) {
    return FinishError(bhttp::status::variant_also_negotiates, error);
  }
  if (error && error->Type() == still_not_normal) {
    return FinishError(bhttp::status::loop_detected, error);
  }
  return ServerError(error);
}

}  // namespace norvane::api::http::handlers
