/*
 * Tests the User record: its SHA-512 password hash and comparison, log fields that never carry the
 * password, and its JSON form with the zone fixed at +02:00. ToJson never writes the stored hash,
 * writes the password only when it is set, and writes access as null when there is no access
 * config. The request records NewUser, LoginRequest and LoginResponse are checked in the same JSON
 * form.
 */
#include "types/users/user.hpp"

#include <gtest/gtest.h>

#include <boost/json.hpp>

#include "types/testing/fixed_zone.hpp"
#include "util/crypto.hpp"
#include "util/json.hpp"

namespace norvane::types {
namespace {

namespace bj = boost::json;
bj::value Doc(std::string_view text) {
  return *jsonio::Parse(text);
}

TEST(User, PasswordHashIsSha512AndComparesOnlyFullDigests) {
  User u{.Password = "abc"};
  // PasswordHash yields the raw digest, so its hex form has 128 characters, and afterwards the
  // record's Hash holds the 64 raw bytes.
  EXPECT_EQ(crypto::HexEncode(u.PasswordHash()),
            "ddaf35a193617abacc417349ae20413112e6fa4e89a97ea20a9eeee64b55d39a"
            "2192992a274fc1a836ba3c23a3feebbd454d4423643ce80e2a9ac94fa54ca49f");
  EXPECT_EQ(u.Hash.size(), 64u);
  EXPECT_TRUE(u.IsPasswordEqual("abc"));
  EXPECT_FALSE(u.IsPasswordEqual("abd"));
  // An empty candidate does not match a real hash.
  EXPECT_FALSE(u.IsPasswordEqual(""));

  User empty;
  for (std::string_view password : {"", "abc"}) {
    EXPECT_FALSE(empty.IsPasswordEqual(password)) << "an empty hash never matches";
  }
  // The first 32 bytes of the correct digest do not match, so comparison needs the full 64.
  User truncated{.Hash = u.Hash.substr(0, 32)};
  EXPECT_FALSE(truncated.IsPasswordEqual("abc"));
}

TEST(User, LogFields) {
  User u{.ID = "u1", .Username = "anna", .Password = "secret", .Enabled = true};
  auto keys = [](const log::Fields& f) {
    std::vector<std::string> out;
    for (const auto& field : f) {
      // Checks every field value for the password text, not just the keys.
      EXPECT_EQ(field.value.find("secret"), std::string::npos) << "no password in logs";
      out.push_back(field.key);
    }
    return out;
  };
  EXPECT_EQ(keys(u.Fields()),
            (std::vector<std::string>{"user_id", "user_name", "user_enabled", "user_hidden"}));
  u.AccessConfig = AccessConfig{.Group = "admin"};
  // The group field is appended last, and only when an access config is present.
  EXPECT_EQ(keys(u.Fields()).back(), "group");
  // A login request logs only the username.
  EXPECT_EQ(keys(LoginRequest{"anna", "secret"}.Fields()), std::vector<std::string>{"username"});
}

class UserJson : public testing::FixedZone {};

TEST_F(UserJson, NeverCarriesTheHashAndPasswordOnlyWhenSet) {
  User u{.ID = "6f1c2d3e-4a5b-4c6d-8e7f-9a0b1c2d3e4f",
         .Username = "anna",
         .Name = "Anna",
         .Surname = "Berg",
         .Patronymic = "",
         .Enabled = true,
         .Hidden = false,
         .Hash = std::string(64, 'x'),
         .CreatedAt = *ParseRfc3339("2024-04-04T04:04:04Z"),
         .UpdatedAt = *ParseRfc3339("2024-04-04T04:04:04.5Z")};
  EXPECT_EQ(bj::value(ToJson(u)), Doc(R"({"id": "6f1c2d3e-4a5b-4c6d-8e7f-9a0b1c2d3e4f",
    "username": "anna", "name": "Anna", "surname": "Berg", "patronymic": "", "enabled": true,
    "hidden": false, "access": null, "created_at": "2024-04-04T06:04:04+02:00",
    "updated_at": "2024-04-04T06:04:04.5+02:00"})"));

  // Once a password is set, it appears in the document under password.
  u.Password = "pw";
  u.AccessConfig = AccessConfig{.AllowedDeviceIDs = {1, 2}};
  bj::object doc = ToJson(u);
  EXPECT_EQ(doc.at("password"), "pw");
  EXPECT_EQ(doc.at("access"), Doc(R"({"allowed_device_ids": [1, 2], "allowed_segment_ids": []})"))
      << "an empty group is left out";

  User back;
  ASSERT_TRUE(FromJson(bj::value(doc), back));
  // The hash is cleared before comparing because ToJson never writes it, so the read-back record
  // has none.
  u.Hash.clear();
  EXPECT_EQ(back, u);
}

TEST_F(UserJson, RequestRecords) {
  NewUser n;
  ASSERT_TRUE(FromJson(Doc(R"({"username": "bob", "password": "pw", "enabled": true,
    "access": {"group": "operator", "allowed_segment_ids": [7]}})"),
                       n));
  EXPECT_EQ(n.Username, "bob");
  EXPECT_EQ(n.Password, "pw");
  ASSERT_TRUE(n.AccessConfig.has_value());
  EXPECT_EQ(n.AccessConfig->Group, "operator");
  EXPECT_EQ(n.AccessConfig->AllowedSegmentIDs, std::vector<int64_t>{7});
  n.Password.clear();
  EXPECT_FALSE(ToJson(n).contains("password"));

  // Rejected: a text id in allowed_device_ids, access given as an array, and flags given as null
  // or a number.
  for (std::string_view bad : {R"({"access": {"allowed_device_ids": ["1"]}})", R"({"access": []})",
                               R"({"enabled": null, "hidden": 0})"}) {
    NewUser ignored;
    EXPECT_FALSE(FromJson(Doc(bad), ignored)) << bad;
  }

  LoginRequest login;
  ASSERT_TRUE(FromJson(Doc(R"({"username": "anna", "password": "pw"})"), login));
  EXPECT_EQ(login.Password, "pw");
  // The expiry is written as local time with the +02:00 offset.
  LoginResponse response{"t.o.k", *ParseRfc3339("2024-01-01T00:00:00Z")};
  EXPECT_EQ(bj::value(ToJson(response)),
            Doc(R"({"token": "t.o.k", "expires": "2024-01-01T02:00:00+02:00"})"));
}

}  // namespace
}  // namespace norvane::types
