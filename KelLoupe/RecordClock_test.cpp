/*
 * Pins the three-hour rotation rule at its boundary, past midnight and where a borrow meets a
 * zero, then the elapsed seconds beneath it.
 */
#include "KelLoupe/RecordClock.h"

#include <gtest/gtest.h>

namespace {

using kel::loupe::TimeOfDay;

struct RotationCase {
  TimeOfDay start, now;
  bool due;
};

class RecordRotation : public ::testing::TestWithParam<RotationCase> {};

TEST_P(RecordRotation, FollowsTheTimeOfDayRule) {
  const RotationCase& c = GetParam();
  // Rows list start before now, while the function takes now first.
  EXPECT_EQ(kel::loupe::RecordFileDue(c.now, c.start), c.due)
      << c.start.hour << ":" << c.start.minute << ":" << c.start.second << " -> " << c.now.hour << ":"
      << c.now.minute << ":" << c.now.second;
}

INSTANTIATE_TEST_SUITE_P(Cases, RecordRotation,
                         ::testing::Values(RotationCase{{10, 0, 0}, {12, 59, 59}, false},  // 10799 s
                                           RotationCase{{10, 0, 0}, {13, 0, 0}, true},     // 10800 s
                                           RotationCase{{22, 30, 0}, {0, 10, 0}, false},   // 1 h 40 min
                                           RotationCase{{13, 0, 0}, {2, 0, 0}, true},      // next day: 13 h
                                           RotationCase{{10, 59, 59}, {13, 59, 58}, true},  // no borrow from a zero minute: reads 10859 s
                                           RotationCase{{10, 59, 59}, {13, 59, 59}, true},
                                           RotationCase{{0, 0, 0}, {0, 0, 0}, false}));

// From 10:59:50 to 11:00:10 the hours give 1, the minutes borrow it and give 1, and the seconds
// borrow that and give 20. From 10:50 to 10:20 there is no hour to borrow, so 30 minutes remain.
TEST(RecordRotation, BorrowsAcrossMinutesAndSeconds) {
  EXPECT_EQ(kel::loupe::ElapsedSecondsByTimeOfDay({11, 0, 10}, {10, 59, 50}), 20u);
  EXPECT_EQ(kel::loupe::ElapsedSecondsByTimeOfDay({10, 20, 0}, {10, 50, 0}), 1800u);  // h stays 0
}

}  // namespace
