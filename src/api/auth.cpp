// Log-in, authentication of every request and session validation. No log entry carries the
// password or the token text.

#include "api/api_processor.hpp"
#include "api/log_fields.hpp"
#include "types/sessions/token.hpp"
#include "util/random.hpp"

namespace norvane::api {
namespace {

/// Used when the configured length is not positive: an empty session id would let every
/// log-in share one session.
constexpr int64_t kDefaultTokenLength = 50;

}  // namespace

ApiResult<types::LoginResponse> ApiProcessor::Login(const types::LoginRequest& request) {
  const log::Fields fields = request.Fields();
  auto stored = storage_->UsersStorage().GetUserByName(request.Username);
  if (!stored) {
    logger_->Error("unable to get user from storage", With(fields, {{"error", stored.error()}}));
    return Fail(error_types::kStorageError, stored.error().Message());
  }
  if (!*stored) {
    logger_->Warn("user not found", fields);
    return Fail(ErrUnauthorized);
  }
  const types::User& user = **stored;
  // Checked before the password, so a disabled account answers alike whatever is typed.
  if (!user.Enabled) {
    logger_->Warn("user is not active", fields);
    return Fail(ErrForbidden);
  }
  if (!user.IsPasswordEqual(request.Password)) {
    logger_->Warn("wrong password specified", fields);
    return Fail(ErrUnauthorized);
  }

  const int64_t length = options_.TokenLength > 0 ? options_.TokenLength : kDefaultTokenLength;
  auto session_id = RandomString(static_cast<std::size_t>(length));
  if (!session_id) {
    logger_->Error("unable to generate session id", With(fields, {{"error", session_id.error()}}));
    return Fail(ErrUnauthorized);
  }
  const TimePoint expires = Clock::now() + options_.TokenExpiry;
  types::Token token{.UserID = user.ID,
                     .SessionID = *session_id,
                     .Group = user.AccessConfig ? user.AccessConfig->Group : types::Group{},
                     .Expires = expires};
  auto jwt = token.JWT(options_.TokenSecret);
  if (!jwt) {
    logger_->Warn("unable to generate jwt", With(fields, {{"error", jwt.error()}}));
    return Fail(ErrUnauthorized);
  }
  types::Session session{.UserID = user.ID, .SessionID = *session_id, .ExpirationAt = expires};
  if (auto stored_session = sessions_->AddSession(session); !stored_session) {
    logger_->Error("unable to store new session",
                   With(fields, {{"error", stored_session.error()}}));
    return Fail(ErrUnauthorized);
  }
  return types::LoginResponse{.Token = std::move(*jwt), .Expires = expires};
}

std::optional<types::Session> ApiProcessor::Authenticate(std::string_view token_text) {
  auto token = types::ParseTokenFromJwt(token_text, options_.TokenSecret);
  if (!token) {
    logger_->Error("unable to parse incoming jwt", {{"error", token.error()}});
    return std::nullopt;
  }
  auto found = sessions_->Get(token->SessionID);
  if (!found) {
    logger_->Error("unable to get auth session", With(token->Fields(), {{"error", found.error()}}));
    return std::nullopt;
  }
  if (!*found) {
    logger_->Warn("session not found", token->Fields());
    return std::nullopt;
  }
  types::Session session = std::move(**found);
  if (session.Expired()) {
    logger_->Warn("session expired", session.Fields());
    return std::nullopt;
  }
  // Rights come from the user as stored now, named by the session, not by the token's claims.
  auto user = ReadUserForSession(session.UserID);
  if (!user) {
    logger_->Error("unable to get user from storage",
                   With(session.Fields(), {{"error", user.error()}}));
    return std::nullopt;
  }
  if (!*user) {
    logger_->Warn("user not found", session.Fields());
    return std::nullopt;
  }
  // A disabled user cannot log in; the sessions it already holds end with it.
  if (!(*user)->Enabled) {
    logger_->Warn("user is not active", With(session.Fields(), (*user)->Fields()));
    return std::nullopt;
  }
  session.User = std::move(**user);
  // The request has no use for the password hash.
  session.User->Hash.clear();
  return session;
}

ApiStatus ApiProcessor::ValidateSession(const types::Session& session) {
  auto found = sessions_->Get(session.SessionID);
  if (!found || !*found) {
    log::Fields fields = session.Fields();
    if (!found) fields.emplace_back("error", found.error());
    logger_->Warn("unable to get session from storage", fields);
    return Fail(ErrUnauthorized);
  }
  return {};
}

Result<std::optional<types::User>> ApiProcessor::ReadUserForSession(const std::string& id) {
  if (auto cached = users_.Get(id)) return cached;
  const uint64_t generation = users_.Generation();
  auto user = storage_->UsersStorage().GetUserByID(id);
  if (user && *user) users_.Put(**user, generation);
  return user;
}

}  // namespace norvane::api
