/*
 * Converts users, new-user requests, access settings and log-in bodies to and from JSON, and
 * hashes and checks passwords with SHA-512. The stored Hash never appears in JSON. For access, a
 * missing member keeps the current value, null clears it, and an object is read into a copy of the
 * current value.
 */
#include "types/users/user.hpp"

#include <boost/json.hpp>

#include "util/crypto.hpp"
#include "util/json.hpp"

namespace norvane::types {
namespace bj = boost::json;

namespace {

// The byte length a valid Hash must have; a Hash of any other length is treated as unset.
constexpr std::size_t kSha512Size = 64;

bj::value AccessToJson(const std::optional<AccessConfig>& access) {
  if (!access) return nullptr;
  return ToJson(*access);
}

Status ReadAccess(const bj::object& o, std::optional<AccessConfig>& out) {
  auto it = o.find("access");
  if (it == o.end()) return Ok();
  if (it->value().is_null()) {
    out.reset();
    return Ok();
  }
  // Reads into a copy and assigns only on success, so a bad access object leaves out unchanged.
  AccessConfig access = out.value_or(AccessConfig{});
  if (auto st = FromJson(it->value(), access); !st) return st;
  out = std::move(access);
  return Ok();
}

}  // namespace

// Among these functions only this one sets Hash; it overwrites Hash on every call, and an empty
// Password stores the digest of the empty string.
const std::string& User::PasswordHash() {
  Hash = crypto::Sha512(Password);
  return Hash;
}

bool User::IsPasswordEqual(std::string_view password) const {
  // A user whose Hash was never filled has length 0 and so rejects every password, the empty one
  // included.
  if (Hash.size() != kSha512Size) return false;
  return crypto::ConstantTimeEqual(Hash, crypto::Sha512(password));
}

log::Fields User::Fields() const {
  log::Fields f{
      {"user_id", ID}, {"user_name", Username}, {"user_enabled", Enabled}, {"user_hidden", Hidden}};
  // The group is logged only when an access configuration is present, and it is logged even when
  // it is empty.
  if (AccessConfig) f.emplace_back("group", AccessConfig->Group);
  return f;
}

log::Fields LoginRequest::Fields() const {
  return {{"username", Username}};
}

bj::object ToJson(const AccessConfig& a) {
  bj::object o;
  // Both ID lists are always written, even when empty, so a reader always finds them.
  if (!a.Group.empty()) o["group"] = a.Group;
  o["allowed_device_ids"] = jsonio::IntList(a.AllowedDeviceIDs);
  o["allowed_segment_ids"] = jsonio::IntList(a.AllowedSegmentIDs);
  return o;
}

Status FromJson(const bj::value& value, AccessConfig& out) {
  auto obj = jsonio::AsObject(value, "access");
  if (!obj) return Fail(obj.error());
  jsonio::MemberReader read(**obj);
  read("group", out.Group)("allowed_device_ids", out.AllowedDeviceIDs)("allowed_segment_ids",
                                                                       out.AllowedSegmentIDs);
  if (!read.Status()) return Wrap("access", read.Status().error());
  return Ok();
}

bj::object ToJson(const User& u) {
  bj::object o;
  o["id"] = u.ID;
  o["username"] = u.Username;
  o["name"] = u.Name;
  o["surname"] = u.Surname;
  o["patronymic"] = u.Patronymic;
  if (!u.Password.empty()) o["password"] = u.Password;
  o["enabled"] = u.Enabled;
  o["hidden"] = u.Hidden;
  o["access"] = AccessToJson(u.AccessConfig);
  o["created_at"] = jsonio::TimeValue(u.CreatedAt);
  o["updated_at"] = jsonio::TimeValue(u.UpdatedAt);
  return o;
}

Status FromJson(const bj::value& value, User& out) {
  auto obj = jsonio::AsObject(value, "user");
  if (!obj) return Fail(obj.error());
  jsonio::MemberReader read(**obj);
  read("id", out.ID)("username", out.Username)("name", out.Name)("surname", out.Surname)(
      "patronymic", out.Patronymic)("password", out.Password)("enabled", out.Enabled)(
      "hidden", out.Hidden)("created_at", out.CreatedAt)("updated_at", out.UpdatedAt);
  Status st = read.Status();
  // Access is read only after the plain members read cleanly, and both kinds of failure get the
  // same "user" prefix.
  if (st) st = ReadAccess(**obj, out.AccessConfig);
  if (!st) return Wrap("user", st.error());
  return Ok();
}

bj::object ToJson(const NewUser& u) {
  bj::object o;
  o["username"] = u.Username;
  o["name"] = u.Name;
  o["surname"] = u.Surname;
  o["patronymic"] = u.Patronymic;
  if (!u.Password.empty()) o["password"] = u.Password;
  o["enabled"] = u.Enabled;
  o["hidden"] = u.Hidden;
  o["access"] = AccessToJson(u.AccessConfig);
  return o;
}

Status FromJson(const bj::value& value, NewUser& out) {
  auto obj = jsonio::AsObject(value, "user");
  if (!obj) return Fail(obj.error());
  jsonio::MemberReader read(**obj);
  read("username", out.Username)("name", out.Name)("surname", out.Surname)(
      "patronymic", out.Patronymic)("password", out.Password)("enabled", out.Enabled)("hidden",
                                                                                      out.Hidden);
  Status st = read.Status();
  if (st) st = ReadAccess(**obj, out.AccessConfig);
  if (!st) return Wrap("user", st.error());
  return Ok();
}

bj::object ToJson(const LoginRequest& r) {
  return bj::object{{"username", r.Username}, {"password", r.Password}};
}

Status FromJson(const bj::value& value, LoginRequest& out) {
  auto obj = jsonio::AsObject(value, "login request");
  if (!obj) return Fail(obj.error());
  jsonio::MemberReader read(**obj);
  read("username", out.Username)("password", out.Password);
  if (!read.Status()) return Wrap("login request", read.Status().error());
  return Ok();
}

bj::object ToJson(const LoginResponse& r) {
  return bj::object{{"token", r.Token}, {"expires", jsonio::TimeValue(r.Expires)}};
}

// Unlike most readers here, this one returns an error without a prefix.
Status FromJson(const bj::value& value, LoginResponse& out) {
  auto obj = jsonio::AsObject(value, "login response");
  if (!obj) return Fail(obj.error());
  return jsonio::MemberReader(**obj)("token", out.Token)("expires", out.Expires).Status();
}

}  // namespace norvane::types
