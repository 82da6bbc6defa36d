// The cache in front of user reads for authentication: a read that raced with a user change
// is never kept, and nothing is kept past its lifetime.

#include "api/user_cache.hpp"

#include <gtest/gtest.h>

#include "support/wait.hpp"

namespace norvane::api {
namespace {

constexpr std::string_view kID = "00000000-0000-4000-8000-000000000007";

types::User Named(std::string name) {
  return types::User{.ID = std::string(kID), .Username = std::move(name)};
}

TEST(UserCache, ReadThatRacedWithAChangeIsNotKept) {
  UserCache cache;
  // A reader takes the generation, then reads the old record while the change is written and
  // the cache cleared; its late Put must not bring the old record back.
  const uint64_t before_change = cache.Generation();
  cache.Invalidate();
  cache.Put(Named("old"), before_change);
  EXPECT_FALSE(cache.Get(kID));

  cache.Put(Named("new"), cache.Generation());
  ASSERT_TRUE(cache.Get(kID));
  EXPECT_EQ(cache.Get(kID)->Username, "new");
  cache.Invalidate();
  EXPECT_FALSE(cache.Get(kID));
}

TEST(UserCache, EntryEndsWithItsLifetime) {
  UserCache cache(std::chrono::milliseconds(20));
  cache.Put(Named("brief"), cache.Generation());
  EXPECT_TRUE(testing::WaitFor([&] { return !cache.Get(kID); }));

  UserCache off(Duration::zero());
  off.Put(Named("never"), off.Generation());
  EXPECT_FALSE(off.Get(kID));
}

}  // namespace
}  // namespace norvane::api
