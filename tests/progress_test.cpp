#include "cli/progress.hpp"

#include <gtest/gtest.h>

namespace {

TEST(SecondsLeft, CountsBothPasses) {
  // Half of the first pass in 10 s: 10 s more for it, then the second pass at three times its
  // length.
  EXPECT_DOUBLE_EQ(tra::seconds_left(1, 0.5, 10, 0), 10 + 20 * tra::second_pass_weight);
  // At the end of the first pass, the whole second pass is still to come.
  EXPECT_DOUBLE_EQ(tra::seconds_left(1, 1.0, 20, 0), 20 * tra::second_pass_weight);
  // Early in the second pass, the first pass's time is the guide; later, its own speed.
  EXPECT_DOUBLE_EQ(tra::seconds_left(2, 0.01, 1, 20), 20 * tra::second_pass_weight - 1);
  EXPECT_DOUBLE_EQ(tra::seconds_left(2, 0.5, 30, 20), 30);
  EXPECT_DOUBLE_EQ(tra::seconds_left(2, 1.0, 60, 20), 0);
  // Nothing to go by yet.
  EXPECT_LT(tra::seconds_left(1, 0, 0, 0), 0);
}

}  // namespace
