#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "api/sm_error.hpp"
#include "types/events/event.hpp"
#include "types/events/events_query.hpp"
#include "types/sessions/session.hpp"
#include "types/users/user.hpp"

namespace norvane::api {

/// The API processor as the HTTP server sees it. Every operation is synchronous and may block
/// on the database or a controller, so callers run it off the I/O threads. Safe for concurrent
/// use. Later operation groups (devices, segments, plans, rule commands, the event stream,
/// self-update) are added here as they land.
class Processor {
 public:
  virtual ~Processor() = default;

  // Log-in, sessions and users.
  virtual ApiResult<types::LoginResponse> Login(const types::LoginRequest& request) = 0;
  /// The session named by a signed token, carrying the user as stored now; none on any failure.
  virtual std::optional<types::Session> Authenticate(std::string_view token) = 0;
  /// ErrUnauthorized when the store no longer holds the session.
  virtual ApiStatus ValidateSession(const types::Session& session) = 0;
  virtual ApiResult<types::User> AddUser(const types::NewUser& user) = 0;
  virtual ApiResult<types::User> UpdateUser(types::User user) = 0;
  virtual ApiResult<types::User> GetUserByID(std::string_view id) = 0;
  virtual ApiResult<std::vector<types::User>> GetAllUsers() = 0;
  virtual ApiStatus DeleteUserByID(std::string_view id) = 0;

  // The event journal.
  virtual ApiResult<std::vector<types::EventPtr>> GetEventsByTypesAndTimeRange(
      const types::Session& session, int64_t begin, int64_t end,
      const std::vector<std::string>& event_types) = 0;
  virtual ApiResult<types::GetEventResponse> GetEventsByFilter(const types::Session& session,
                                                               types::GetEventsRequest request) = 0;
  virtual ApiResult<types::GetFilterValuesResponse> GetEventsFilterValues() = 0;
  virtual ApiStatus SetEventProcessed(const types::Session& session, int64_t id) = 0;
  virtual ApiStatus RemoveEventByID(const types::Session& session, int64_t id) = 0;
};

}  // namespace norvane::api
