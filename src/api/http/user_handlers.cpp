/*
 * Handles log-in and the user records by decoding JSON bodies, calling the processor and mapping
 * its error types to HTTP statuses. Every user sent back has its password emptied first. Log-in
 * passes through a throttle, which is asked before the password check and told of each
 * unauthorised attempt; on success it is told the username.
 */
#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

#include "api/http/handlers.hpp"
#include "util/json.hpp"
#include "util/time.hpp"

namespace norvane::api::http::handlers {
namespace {

constexpr std::string_view kNoIDOrAccess = "user id or access config not specified";

// False unless the session, its user and the user's access config are all present and the group is
// the administrator group.
bool IsAdmin(const std::optional<types::Session>& session) {
  return session && session->User && session->User->AccessConfig &&
         session->User->AccessConfig->Group == types::groups::kAdmin;
}

// A user as answered: a password never leaves the server, whatever the record holds.
Response UserResponse(types::User user) {
  user.Password.clear();
  return JsonResponse(bhttp::status::ok, types::ToJson(user));
}

Response ParseError(std::string message = {}) {
  return FinishError(bhttp::status::bad_request,
                     MakeError(error_types::kParseError, std::move(message)));
}

// 429 with the body of a refused log-in and the whole seconds left to wait.
Response Throttled(std::chrono::nanoseconds wait) {
  Response r = FinishError(bhttp::status::too_many_requests, ErrUnauthorized);
  // Rounded up and at least one: 1.2 s gives 2, 300 ms gives 1, and a zero wait also gives 1.
  const auto seconds = std::chrono::ceil<std::chrono::seconds>(wait).count();
  r.Headers.emplace_back(bhttp::field::retry_after, std::to_string(std::max<int64_t>(seconds, 1)));
  return r;
}

Response ServerError(const SMErrorPtr& error) {
  return FinishError(bhttp::status::internal_server_error, error);
}

}  // namespace

Response LogIn(Request& request) {
  types::LoginRequest login;
  if (!jsonio::Decode(request.Body(), login)) return ParseError();
  LoginThrottle& throttle = *request.Services().Throttle;
  const std::string_view address = request.ClientAddress();
  // A refused attempt does not reach the password check, so guessing gains nothing from it.
  if (auto wait = throttle.Refusal(login.Username, address)) return Throttled(*wait);
  auto response = request.Processor().Login(login);
  if (!response) {
    const SMErrorPtr& error = response.error();
    if (error == ErrUnauthorized) {
      // When Failed returns true, a warning is logged with the wait now imposed; the answer stays
      // 401 either way.
      if (throttle.Failed(login.Username, address)) {
        auto wait = throttle.Refusal(login.Username, address);
        request.Services().APILogger->Warn(
            "too many failed log-ins",
            {{"username", login.Username},
             {"remote_addr", address},
             {"delay", FormatDuration(wait.value_or(std::chrono::nanoseconds{}))}});
      }
      return FinishError(bhttp::status::unauthorized, error);
    }
    if (error == ErrForbidden) return FinishError(bhttp::status::forbidden, error);
    return ServerError(error);
  }
  // Succeeded is given only the username, not the client address.
  throttle.Succeeded(login.Username);
  return JsonResponse(bhttp::status::ok, types::ToJson(*response));
}

Response AddUser(Request& request) {
  types::NewUser user;
  if (auto st = jsonio::Decode(request.Body(), user); !st) return ParseError(st.error().Message());
  // A user without an access config is refused with 400 before the processor sees it.
  if (!user.AccessConfig) return ParseError(std::string(kNoIDOrAccess));
  auto added = request.Processor().AddUser(user);
  if (!added) {
    // An existing user answers 409; every other failure answers 500.
    if (added.error()->Type() == error_types::kUserAlreadyExists) {
      return FinishError(bhttp::status::conflict, added.error());
    }
    return ServerError(added.error());
  }
  return UserResponse(std::move(*added));
}

Response UpdateUser(Request& request) {
  types::User user;
  if (auto st = jsonio::Decode(request.Body(), user); !st) return ParseError(st.error().Message());
  // Both the ID and an access config must be present; every processor failure answers 500.
  if (user.ID.empty() || !user.AccessConfig) return ParseError(std::string(kNoIDOrAccess));
  auto updated = request.Processor().UpdateUser(std::move(user));
  if (!updated) return ServerError(updated.error());
  return UserResponse(std::move(*updated));
}

Response GetUsers(Request& request) {
  auto users = request.Processor().GetAllUsers();
  if (!users) return ServerError(users.error());
  boost::json::array list;
  for (auto& user : *users) {
    // Passwords are cleared here as in UserResponse, since this list is built directly.
    user.Password.clear();
    list.push_back(types::ToJson(user));
  }
  return JsonResponse(bhttp::status::ok, list);
}

Response OwnUser(Request& request) {
  // Relies on the request carrying a session with its user; neither is checked here.
  return UserResponse(*request.Session()->User);
}

Response GetUser(Request& request) {
  // Only an administrator reads other users; anyone else gets its own record.
  std::string id =
      IsAdmin(request.Session()) ? std::string(request.Var("id")) : request.Session()->UserID;
  // For a non-administrator, id is the caller's own, so asking for another id returns the caller's
  // record; a missing user answers 404 and other failures 500.
  auto user = request.Processor().GetUserByID(id);
  if (!user) {
    if (user.error()->Type() == error_types::kUserNotFound) {
      return FinishError(bhttp::status::not_found, user.error());
    }
    return ServerError(user.error());
  }
  return UserResponse(std::move(*user));
}

Response DeleteUser(Request& request) {
  // Any failure of the delete answers 500; success answers 204 with no body.
  if (auto st = request.Processor().DeleteUserByID(request.Var("id")); !st) {
    return ServerError(st.error());
  }
  return NoContent();
}

}  // namespace norvane::api::http::handlers
