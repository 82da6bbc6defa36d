/*
 * Stores users and their access grants: user fields in users, allowed devices and segments in two
 * relation tables. Every read goes through Read, which appends a caller-given WHERE clause to
 * kSelect, groups by user id and builds one User per row with grants aggregated into arrays. The
 * password hash is kept as hex text, encoded by ToHex on write and decoded by FromHex on read.
 * Adding and updating write the user row first and then insert grants through AddAllowed as
 * separate statements, so a failure there leaves the user row already changed.
 */
#include "storage/db/user_storage.hpp"

namespace norvane::storage::db {
namespace {

// The two LEFT JOINs multiply rows per user, which DISTINCT inside array_agg collapses; a user
// without grants gets an array holding one NULL. The trailing space lets the WHERE text follow
// directly.
constexpr std::string_view kSelect =
    "SELECT u.id, u.username, u.surname, u.\"name\", u.patronymic, u.pswd_hash, u.enabled, "
    "u.hidden, u.\"group\", array_agg(distinct usa.segment_id) as allowed_segments, "
    "array_agg(distinct uda.device_id) as allowed_devices, u.created, u.updated FROM users u "
    "LEFT JOIN users_segments_allowed usa ON usa.user_id = u.id "
    "LEFT JOIN users_devices_allowed uda ON uda.user_id = u.id ";

// Two lowercase digits per byte, high nibble first: byte 0x3f becomes "3f".
std::string ToHex(std::string_view bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (unsigned char c : bytes) {
    out += kDigits[c >> 4];
    out += kDigits[c & 15];
  }
  return out;
}

// Accepts either case; odd length or any non-hex character gives nullopt, and empty input gives an
// empty string.
std::optional<std::string> FromHex(std::string_view text) {
  auto value = [](char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  if (text.size() % 2) return std::nullopt;
  std::string out;
  for (size_t i = 0; i < text.size(); i += 2) {
    int hi = value(text[i]), lo = value(text[i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out += static_cast<char>(hi * 16 + lo);
  }
  return out;
}

// Drops NULL and zero elements, so the {NULL} of a user without grants becomes empty and {3, 0, 5}
// becomes {3, 5}; a NULL array also yields empty.
std::vector<int64_t> NonZero(const std::optional<std::vector<std::optional<int64_t>>>& array) {
  std::vector<int64_t> out;
  if (!array) return out;
  for (const auto& v : *array) {
    if (v && *v != 0) out.push_back(*v);
  }
  return out;
}

}  // namespace

UserStorage::UserStorage(std::shared_ptr<Pool> pool, log::LoggerPtr logger, Duration query_timeout)
    : pool_(std::move(pool)),
      logger_(logger ? std::move(logger) : log::Discard()),
      query_timeout_(query_timeout) {}

Result<std::vector<types::User>> UserStorage::Read(std::string_view where, const Params& params) {
  auto rows = pool_->Query(std::string(kSelect) + std::string(where) + " GROUP BY u.id", params,
                           query_timeout_);
  if (!rows) return Wrap("unable to scan user data", rows.error());
  std::vector<types::User> users;
  for (int i = 0; i < rows->Size(); ++i) {
    types::User user;
    user.ID = rows->Text(i, 0).value_or("");
    user.Username = rows->Text(i, 1).value_or("");
    user.Surname = rows->Text(i, 2).value_or("");
    user.Name = rows->Text(i, 3).value_or("");
    user.Patronymic = rows->Text(i, 4).value_or("");
    // A hash that fails to decode fails the whole read. A NULL hash column reads as empty text and
    // so decodes to an empty hash.
    auto hash = FromHex(rows->Text(i, 5).value_or(""));
    if (!hash) return Fail("unable to decode hash for " + user.Username);
    user.Hash = std::move(*hash);
    user.Enabled = rows->Bool(i, 6).value_or(false);
    user.Hidden = rows->Bool(i, 7).value_or(false);
    types::AccessConfig access;
    access.Group = rows->Text(i, 8).value_or("");
    access.AllowedSegmentIDs = NonZero(rows->IntArray(i, 9));
    access.AllowedDeviceIDs = NonZero(rows->IntArray(i, 10));
    user.AccessConfig = std::move(access);
    user.CreatedAt = rows->Time(i, 11).value_or(TimePoint{});
    user.UpdatedAt = rows->Time(i, 12).value_or(TimePoint{});
    users.push_back(std::move(user));
  }
  return users;
}

// No match gives an empty optional rather than an error; grouping by u.id leaves at most one row
// per id.
Result<std::optional<types::User>> UserStorage::GetUserByID(std::string_view id) {
  auto users = Read("where u.id = $1", {id});
  if (!users) return Fail(users.error());
  if (users->empty()) return std::optional<types::User>{};
  return std::optional<types::User>(std::move(users->front()));
}

Result<std::optional<types::User>> UserStorage::GetUserByName(std::string_view username) {
  auto users = Read("where u.username = $1", {username});
  if (!users) return Fail(users.error());
  if (users->empty()) return std::optional<types::User>{};
  return std::optional<types::User>(std::move(users->front()));
}

Result<std::vector<types::User>> UserStorage::GetUsers() {
  auto users = Read("", {});
  if (!users) return Wrap("unable to get users", users.error());
  return users;
}

Status UserStorage::AddAllowed(const types::User& user) {
  // Grants are only inserted and existing pairs are kept; DeleteAllowedDevices and
  // DeleteAllowedSegments remove them. Without an AccessConfig nothing is written.
  if (!user.AccessConfig) return Ok();
  const auto& access = *user.AccessConfig;
  if (!access.AllowedDeviceIDs.empty()) {
    auto rows = pool_->Query(
        "INSERT into users_devices_allowed (user_id, device_id) "
        "SELECT $1, unnest($2::int8[]) ON CONFLICT DO NOTHING",
        {user.ID, access.AllowedDeviceIDs}, query_timeout_);
    if (!rows) return Wrap("unable to store allowed devices", rows.error());
  }
  if (!access.AllowedSegmentIDs.empty()) {
    auto rows = pool_->Query(
        "INSERT into users_segments_allowed (user_id, segment_id) "
        "SELECT $1, unnest($2::int8[]) ON CONFLICT DO NOTHING",
        {user.ID, access.AllowedSegmentIDs}, query_timeout_);
    if (!rows) return Wrap("unable to store allowed segments", rows.error());
  }
  return Ok();
}

Status UserStorage::AddUser(const types::User& user) {
  // Without an AccessConfig the group is stored as an empty string.
  const std::string group = user.AccessConfig ? user.AccessConfig->Group : "";
  ServerError server_error;
  auto rows = pool_->Query(
      "INSERT INTO users (id, username, surname, \"name\", patronymic, pswd_hash, enabled, "
      "hidden, \"group\", created, updated) VALUES ($1, $2, $3, $4, $5, $6, $7, $8, $9, now(), "
      "now())",
      {user.ID, user.Username, user.Surname, user.Name, user.Patronymic, ToHex(user.Hash),
       user.Enabled, user.Hidden, group},
      query_timeout_, &server_error);
  if (!rows) {
    // 23505 is the SQLSTATE for a unique violation; only a duplicate username maps to
    // kErrUserAlreadyExists, while any other conflict, such as a duplicate id, gets the generic
    // error below.
    if (server_error.SqlState == "23505" && server_error.Constraint == "users_username_key") {
      return Fail(kErrUserAlreadyExists);
    }
    return Wrap("unable to store user", rows.error());
  }
  return AddAllowed(user);
}

Status UserStorage::UpdateUser(const types::User& user) {
  const std::string group = user.AccessConfig ? user.AccessConfig->Group : "";
  Result<Rows> rows = Rows{};
  // An empty Hash selects the statement that leaves pswd_hash as stored, so an update need not
  // resend the password.
  if (!user.Hash.empty()) {
    rows = pool_->Query(
        "UPDATE users SET surname=$1, \"name\"=$2, patronymic=$3, pswd_hash=$4, enabled=$5, "
        "hidden=$6, \"group\"=$7, updated=now() WHERE id = $8",
        {user.Surname, user.Name, user.Patronymic, ToHex(user.Hash), user.Enabled, user.Hidden,
         group, user.ID},
        query_timeout_);
  } else {
    rows = pool_->Query(
        "UPDATE users SET surname=$1, \"name\"=$2, patronymic=$3, enabled=$4, hidden=$5, "
        "\"group\"=$6, updated=now() WHERE id = $7",
        {user.Surname, user.Name, user.Patronymic, user.Enabled, user.Hidden, group, user.ID},
        query_timeout_);
  }
  if (!rows) return Wrap("unable to store user", rows.error());
  return AddAllowed(user);
}

Status UserStorage::DeleteUser(std::string_view id) {
  // Deleting an unknown id succeeds.
  if (auto rows = pool_->Query("DELETE FROM users WHERE id = $1", {id}, query_timeout_); !rows) {
    return Wrap("unable to delete user", rows.error());
  }
  return Ok();
}

Status UserStorage::DeleteAllowedDevices(std::string_view user_id, const IDs& device_ids) {
  // An empty list returns without running any query.
  if (device_ids.empty()) return Ok();
  auto rows =
      pool_->Query("delete from users_devices_allowed where user_id = $1 AND device_id = ANY ($2)",
                   {user_id, device_ids}, query_timeout_);
  if (!rows) return Wrap("unable to drop user allowed devices relation", rows.error());
  return Ok();
}

Status UserStorage::DeleteAllowedSegments(std::string_view user_id, const IDs& segment_ids) {
  if (segment_ids.empty()) return Ok();
  auto rows = pool_->Query(
      "delete from users_segments_allowed where user_id = $1 AND segment_id = ANY ($2)",
      {user_id, segment_ids}, query_timeout_);
  if (!rows) return Wrap("unable to drop user allowed segments relation", rows.error());
  return Ok();
}

}  // namespace norvane::storage::db
