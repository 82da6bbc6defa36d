/*
 * Tests SessionStore through its public calls: a session is found until its expiry and not after
 * it, adding under an existing ID replaces the entry, removal by user ID takes one matching
 * session, removing what is absent still succeeds, and concurrent use stays within bounds. Get is
 * read as an outer result that must succeed, holding an inner value that is empty when no live
 * session exists.
 */
#include "storage/sessions/session_store.hpp"

#include <gtest/gtest.h>

#include <thread>

#include "support/wait.hpp"

namespace norvane::storage::sessions {
namespace {

types::Session MakeSession(std::string id, std::string user, Duration lifetime) {
  types::Session s;
  s.SessionID = std::move(id);
  s.UserID = std::move(user);
  // Expiry is an absolute time, so a negative lifetime gives a session that has already expired
  // when it is added.
  s.ExpirationAt = Clock::now() + lifetime;
  return s;
}

TEST(SessionStore, SessionIsFoundUntilItsExpiryAndNeverAfter) {
  SessionStore store(nullptr);
  ASSERT_TRUE(store.AddSession(MakeSession("s1", "u1", std::chrono::milliseconds(300))));
  auto found = store.Get("s1");
  ASSERT_TRUE(found && *found);
  EXPECT_EQ((*found)->UserID, "u1");
  const auto expiry = (*found)->ExpirationAt;
  EXPECT_TRUE(testing::WaitFor([&] {
    auto s = store.Get("s1");
    EXPECT_TRUE(s);
    if (*s) {
      // While the session is still returned, no more than 50 ms may have passed beyond its expiry.
      EXPECT_LT(Clock::now() - std::chrono::milliseconds(50), expiry);
    }
    return !*s;
  }));
  EXPECT_GE(Clock::now(), expiry);
  EXPECT_EQ(store.Size(), 0u);

  // Adding an already expired session succeeds, yet Get never returns it.
  ASSERT_TRUE(store.AddSession(MakeSession("past", "u1", -std::chrono::seconds(1))));
  EXPECT_FALSE(*store.Get("past"));
  EXPECT_FALSE(*store.Get("never-added"));
}

TEST(SessionStore, SameIdReplacesAndRemovalByUserTakesOne) {
  SessionStore store(nullptr);
  ASSERT_TRUE(store.AddSession(MakeSession("s", "first", std::chrono::hours(1))));
  ASSERT_TRUE(store.AddSession(MakeSession("s", "second", std::chrono::hours(1))));
  EXPECT_EQ((*store.Get("s"))->UserID, "second");

  ASSERT_TRUE(store.AddSession(MakeSession("a", "u", std::chrono::hours(1))));
  ASSERT_TRUE(store.AddSession(MakeSession("b", "u", std::chrono::hours(1))));
  ASSERT_TRUE(store.RemoveSessionByUserID("u"));
  // Two sessions share user "u", and the removal must take exactly one of them.
  EXPECT_EQ(
      static_cast<int>(store.Get("a")->has_value()) + static_cast<int>(store.Get("b")->has_value()),
      1);
  EXPECT_TRUE(store.RemoveSessionByUserID("nobody"));
  ASSERT_TRUE(store.RemoveSession("s"));
  EXPECT_FALSE(*store.Get("s"));
  EXPECT_TRUE(store.RemoveSession("s"));
}

TEST(SessionStore, ConcurrentUseIsSafe) {
  SessionStore store(nullptr);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 500; ++i) {
        std::string id = std::to_string(t) + "-" + std::to_string(i % 20);
        store.AddSession(MakeSession(id, "u" + std::to_string(t), std::chrono::hours(1)));
        store.Get(id);
        if (i % 7 == 0) store.RemoveSessionByUserID("u" + std::to_string(t));
      }
    });
  }
  for (auto& t : threads) t.join();
  // Each thread cycles through 20 IDs ("t-0" to "t-19"), so 4 threads can leave at most 80
  // sessions.
  EXPECT_LE(store.Size(), 80u);
}

}  // namespace
}  // namespace norvane::storage::sessions
