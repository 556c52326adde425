#include "base/log.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <thread>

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

// An operand can never add a line of its own nor carry a control sequence
// to a terminal; everything else in it goes out byte for byte.
TEST(LogLine, EscapesControlBytesInOperands) {
  using namespace std::string_literals;
  struct Case {
    const char* name;
    std::string operand;
    std::string written;
  };
  const Case kCases[] = {
      {"ForgedLine",
       "u1\n2024/01/31 17:05:09 Refunding 999999 credits for admin",
       "u1\\n2024/01/31 17:05:09 Refunding 999999 credits for admin"},
      {"NamedEscapes", "a\rb\tc", "a\\rb\\tc"},
      {"OtherC0BytesAndDel", "\0\x01\x1b[31m\x1f\x7f"s,
       "\\x00\\x01\\x1b[31m\\x1f\\x7f"},
      {"PrintableAsciiUnchanged", " !~\\x41 \"'", " !~\\x41 \"'"},
      {"C1ControlsInUtf8",
       "a\xc2\x9b"
       "31mb\xc2\x85"
       "c\xc2\x80\xc2\x9f",
       "a\\xc2\\x9b31mb\\xc2\\x85c\\xc2\\x80\\xc2\\x9f"},
      {"LoneC1Bytes",
       "a\x9b"
       "31m\x85\x80\x9f",
       "a\\x9b31m\\x85\\x80\\x9f"},
      {"C1BytesAfterABrokenLead",
       "\xe2\x80"
       "a\xc2",
       "\xe2\\x80a\xc2"},
      {"NeighboursOfC1Unchanged",
       "\xc2\xa0\xc2\x7f\xe2\x80\x85\xf0\x9f\x98\x80",
       "\xc2\xa0\xc2\\x7f\xe2\x80\x85\xf0\x9f\x98\x80"},
      {"HighBytesAndInvalidUtf8Unchanged", "\xc3\xa9\xff\xfe\xa0\xc0\xaf",
       "\xc3\xa9\xff\xfe\xa0\xc0\xaf"},
      {"Empty", "", ""},
  };
  const std::tm t = At(2024, 1, 31, 17, 5, 9);
  const std::string prefix = "2024/01/31 17:05:09 ";
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    const std::string want = prefix + "x " + c.written + " y\n";
    EXPECT_EQ(FormatLogLine(t, "x", c.operand, "y"), want);
    EXPECT_EQ(FormatLogLine(t, "x", std::string_view(c.operand), "y"), want);
    EXPECT_EQ(FormatLogLine(t, "x", Status::Failure(c.operand), "y"), want);
    if (c.operand.find('\0') == std::string::npos) {
      EXPECT_EQ(FormatLogLine(t, "x", c.operand.c_str(), "y"), want);
    }
  }
}

// A parent may hand over a non-blocking standard error. A line longer than
// the pipe can hold meets EAGAIN partway, and must still arrive whole.
TEST(WriteLine, FinishesALineOnANonBlockingPipe) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  ASSERT_EQ(fcntl(fds[1], F_SETFL, O_NONBLOCK), 0);
  const int saved = dup(STDERR_FILENO);
  ASSERT_EQ(dup2(fds[1], STDERR_FILENO), STDERR_FILENO);
  const std::string line = std::string(1 << 20, 'x') + "\n";
  std::string received;
  std::thread reader([&] {
    char buffer[4096];
    ssize_t n;
    while ((n = read(fds[0], buffer, sizeof buffer)) > 0)
      received.append(buffer, n);
  });

  log_internal::WriteLine(line);
  log_internal::WriteLine("next\n");

  dup2(saved, STDERR_FILENO);
  close(saved);
  close(fds[1]);
  reader.join();
  close(fds[0]);
  EXPECT_EQ(received.size(), line.size() + 5);
  EXPECT_TRUE(received == line + "next\n");
}

}  // namespace
