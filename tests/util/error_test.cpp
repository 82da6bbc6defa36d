/*
 * Checks that Error::Wrap joins messages with ": " while Is matches by identity through any depth
 * of wrapping, only from wrapper to wrapped, and that FindTyped reaches a typed error, with its
 * own cause, through a wrap.
 */
#include "util/error.hpp"

#include <gtest/gtest.h>

namespace norvane {
namespace {

const Error kShared("Device not found");

TEST(Error, WrapKeepsIdentityAndComposesText) {
  Error wrapped = Error::Wrap("couldn't get device", Error::Wrap("storage", kShared));
  EXPECT_EQ(wrapped.Message(), "couldn't get device: storage: Device not found");
  EXPECT_TRUE(wrapped.Is(kShared));
  EXPECT_FALSE(wrapped.Is(Error("Device not found"))) << "identity, not text";
  EXPECT_FALSE(kShared.Is(wrapped));
}

TEST(Error, TypedErrorIsFoundThroughWrapping) {
  Error typed("Type: device_unavailable", "device_unavailable", Error("timeout"));
  Error wrapped = Error::Wrap("check", typed);
  auto found = wrapped.FindTyped();
  ASSERT_TRUE(found.has_value());
  EXPECT_EQ(found->Type(), "device_unavailable");
  EXPECT_EQ(found->Cause()->Message(), "timeout");
  EXPECT_FALSE(Error("plain").FindTyped().has_value());
}

}  // namespace
}  // namespace norvane
