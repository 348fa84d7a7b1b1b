#include "base/time.h"

#include <gtest/gtest.h>

namespace pos {
namespace {

TEST(FormatStamp, UsesZAtOffsetZeroAndASignedOffsetElsewhere) {
  CivilTime t{2025, 3, 1, 14, 5, 9, 7 * 3600};
  EXPECT_EQ(formatStamp(t), "2025-03-01T14:05:09+07:00");
  t.offsetSeconds = 0;
  EXPECT_EQ(formatStamp(t), "2025-03-01T14:05:09Z");
  t.offsetSeconds = -(3 * 3600 + 30 * 60);
  EXPECT_EQ(formatStamp(t), "2025-03-01T14:05:09-03:30");
  EXPECT_EQ(formatDay(t), "2025-03-01");
  EXPECT_EQ(formatLogPrefix(t), "2025/03/01 14:05:09");
}

TEST(ValidDate, AcceptsExactlyRealCalendarDays) {
  for (const char* ok : {"2024-02-29", "0000-01-01", "9999-12-31", "2000-02-29", "2023-12-31"}) {
    EXPECT_TRUE(validDate(ok)) << ok;
  }
  for (const char* bad :
       {"2023-02-29", "1900-02-29", "2024-2-05", "2024-02-5", " 2024-02-05", "2024-02-05 ",
        "2024-13-01", "2024-00-10", "2024-04-31", "2024/02/05", "", "20240205", "+024-02-05"}) {
    EXPECT_FALSE(validDate(bad)) << bad;
  }
}

TEST(ParsesAsRfc3339, FollowsTheStampForm) {
  for (const char* ok : {"2024-02-29T23:59:59Z", "2024-02-29T00:00:00+07:00",
                         "2024-02-29T12:00:00.123-03:30", "2024-01-01T00:00:00+23:59"}) {
    EXPECT_TRUE(parsesAsRfc3339(ok)) << ok;
  }
  for (const char* bad :
       {"2024-02-30T00:00:00Z", "2024-02-29t00:00:00Z", "2024-02-29T24:00:00Z",
        "2024-02-29T00:60:00Z", "2024-02-29T00:00:60Z", "2024-02-29T00:00:00",
        "2024-02-29T00:00:00z", "2024-02-29T00:00:00.Z", "2024-02-29T00:00:00+24:00",
        "2024-02-29T00:00:00+07:60", "2024-02-29T00:00:00+0700", "2024-02-29T00:00:00Z ",
        "2024-02-29 00:00:00Z"}) {
    EXPECT_FALSE(parsesAsRfc3339(bad)) << bad;
  }
}

}  // namespace
}  // namespace pos
