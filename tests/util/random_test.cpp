/*
 * Checks NewUUID's 36-character lowercase layout with its version and variant digits, and
 * RandomString's alphanumeric alphabet, length and variation.
 */
#include "util/random.hpp"

#include <gtest/gtest.h>

#include <set>

namespace norvane {
namespace {

TEST(Random, UuidsAreVersionFourInCanonicalForm) {
  std::set<std::string> seen;
  for (int i = 0; i < 1000; ++i) {
    auto uuid = NewUUID();
    ASSERT_TRUE(uuid);
    ASSERT_EQ(uuid->size(), 36u);
    for (std::size_t k = 0; k < 36; ++k) {
      char c = (*uuid)[k];
      if (k == 8 || k == 13 || k == 18 || k == 23) {
        ASSERT_EQ(c, '-') << *uuid;
      } else {
        ASSERT_TRUE((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f')) << *uuid;
      }
    }
    // Position 14 holds the version nibble and position 19 the variant, whose top bits 10 allow
    // only 8, 9, a or b.
    EXPECT_EQ((*uuid)[14], '4') << *uuid;
    EXPECT_NE(std::string_view("89ab").find((*uuid)[19]), std::string_view::npos) << *uuid;
    EXPECT_TRUE(seen.insert(*uuid).second);
  }
}

TEST(Random, StringsUseAllSixtyTwoCharactersAndNothingElse) {
  // With 12400 draws from 62 characters, a given one is missing with a chance of about
  // (61/62)^12400, roughly e^-200, so all 62 must show up.
  auto text = RandomString(62 * 200);
  ASSERT_TRUE(text);
  ASSERT_EQ(text->size(), 62u * 200);
  std::set<char> used(text->begin(), text->end());
  EXPECT_EQ(used.size(), 62u);
  for (char c : used) EXPECT_TRUE(std::isalnum(static_cast<unsigned char>(c))) << c;

  EXPECT_EQ(RandomString(0)->size(), 0u);
  EXPECT_NE(*RandomString(32), *RandomString(32));
}

}  // namespace
}  // namespace norvane
