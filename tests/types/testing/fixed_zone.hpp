#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>

namespace norvane::types::testing {

/// Fixes the local zone at +02:00 so expected documents can spell out their times, offset
/// included.
class FixedZone : public ::testing::Test {
 protected:
  void SetUp() override {
    setenv("TZ", "XYZ-2", 1);
    tzset();
  }
};

}  // namespace norvane::types::testing
