#include "base/log.h"

#include <gtest/gtest.h>

namespace {

std::tm At(int year, int month, int day, int hour, int minute, int second) {
  std::tm t{};
  t.tm_year = year - 1900;
  t.tm_mon = month - 1;
  t.tm_mday = day;
  t.tm_hour = hour;
  t.tm_min = minute;
  t.tm_sec = second;
  return t;
}

TEST(LogLine, JoinsOperandsWithSingleSpaces) {
  const std::tm t = At(2024, 1, 31, 17, 5, 9);
  EXPECT_EQ(FormatLogLine(t, "Migrating", 42, "keys"),
            "2024/01/31 17:05:09 Migrating 42 keys\n");
  // Empty operands still take their separating spaces.
  EXPECT_EQ(FormatLogLine(t, "Refunding", int64_t{-3}, "credits for", ""),
            "2024/01/31 17:05:09 Refunding -3 credits for \n");
  EXPECT_EQ(FormatLogLine(t, "MONGO_URL:", std::string()),
            "2024/01/31 17:05:09 MONGO_URL: \n");
  EXPECT_EQ(FormatLogLine(t, "Failed to migrate key, error:",
                          Status::Failure("unacknowledged write")),
            "2024/01/31 17:05:09 Failed to migrate key, error: unacknowledged "
            "write\n");
}

TEST(LogLine, PadsEveryDateAndTimeField) {
  EXPECT_EQ(FormatLogLine(At(7, 2, 3, 4, 5, 6), "x"),
            "0007/02/03 04:05:06 x\n");
}

}  // namespace
