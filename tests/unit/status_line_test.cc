#include "operator/status_line.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/duration_text.h"

namespace {

struct LineCase {
  const char* name;
  const char* phase;
  size_t done;
  size_t total;
  double seconds;
  size_t columns;
  const char* line;
};

const LineCase kLineCases[] = {
    {"unknown total shows the count alone", "reading keys", 1200, 0, 0.1, 80,
     "reading keys 1200"},
    {"unknown total with a rate and no estimate", "reading keys", 1200, 0, 2,
     80, "reading keys 1200, 600/s"},
    {"no rate before half a second", "migrating keys", 10, 100, 0.4, 80,
     "migrating keys 10/100 (10%)"},
    {"rate and time left", "migrating orders", 1200, 5000, 2, 80,
     "migrating orders 1200/5000 (24%), 600/s, about 6.3s left"},
    {"minutes left", "migrating orders", 100, 10000, 10, 80,
     "migrating orders 100/10000 (1%), 10/s, about 16m30s left"},
    {"done shows no time left", "writing bank records", 50, 50, 1, 80,
     "writing bank records 50/50 (100%), 50/s"},
    {"nothing done yet shows no rate", "migrating keys", 0, 5, 3, 80,
     "migrating keys 0/5 (0%)"},
    {"cut to leave the last column free", "migrating orders", 1200, 5000, 2, 20,
     "migrating orders 12"},
    {"unknown width counts as 80", "migrating orders", 1200, 5000, 2, 0,
     "migrating orders 1200/5000 (24%), 600/s, about 6.3s left"},
    {"a terminal one column wide gets an empty line", "reading keys", 1, 0, 0,
     1, ""},
};

TEST(ComposeStatusLine, ShowsPhaseProgressRateAndTimeLeft) {
  for (const LineCase& c : kLineCases) {
    EXPECT_EQ(ComposeStatusLine(c.phase, c.done, c.total, c.seconds, c.columns),
              c.line)
        << c.name;
  }
}

struct DurationCase {
  double seconds;
  const char* text;
};

TEST(DurationText, ReadsAtAGlance) {
  const DurationCase cases[] = {
      {0, "0.0s"},     {-3, "0.0s"},    {0.46, "0.4s"}, {9.99, "9.9s"},
      {10, "10s"},     {59.9, "59s"},   {60, "1m00s"},  {3599, "59m59s"},
      {3600, "1h00m"}, {7620, "2h07m"},
  };
  for (const DurationCase& c : cases) {
    EXPECT_EQ(DurationText(c.seconds), c.text) << c.seconds;
  }
}

// A terminal that keeps what was written, and a clock the test moves.
class FakeTerminal final : public StatusLine::Terminal {
 public:
  void Write(std::string_view bytes) override { writes.emplace_back(bytes); }
  size_t Columns() override { return 80; }
  std::vector<std::string> writes;
};

int64_t fake_now = 0;
int64_t FakeClock() { return fake_now; }

constexpr int64_t kMs = 1'000'000;
const std::string kClear = "\r\x1b[K";

std::string Drawn(const std::string& text) { return "\r" + text + "\x1b[K"; }

TEST(StatusLine, RedrawsOnANewPhaseAndOtherwiseAtMostEveryInterval) {
  fake_now = 1000 * kMs;
  RunTally tally;
  FakeTerminal terminal;
  {
    StatusLine line(&tally, &terminal, &FakeClock);
    EXPECT_TRUE(terminal.writes.empty()) << "nothing before the first change";

    tally.BeginPhase("migrating keys", 10);
    EXPECT_EQ(terminal.writes,
              std::vector<std::string>{Drawn("migrating keys 0/10 (0%)")});

    fake_now += StatusLine::kRedrawInterval - 1;
    tally.AdvancePhase();
    EXPECT_EQ(terminal.writes.size(), 1u) << "too soon to redraw";

    fake_now += 1;
    tally.AdvancePhase();
    ASSERT_EQ(terminal.writes.size(), 2u);
    EXPECT_EQ(terminal.writes.back(), Drawn("migrating keys 2/10 (20%)"));

    // A new phase is drawn at once, however soon it comes.
    fake_now += 1;
    tally.BeginPhase("reading orders", 0);
    ASSERT_EQ(terminal.writes.size(), 3u);
    EXPECT_EQ(terminal.writes.back(), Drawn("reading orders 0"));

    line.Clear();
    line.Clear();
    EXPECT_EQ(terminal.writes.size(), 4u) << "a second clear writes nothing";
    EXPECT_EQ(terminal.writes.back(), kClear);

    // The rate counts from the phase's start.
    fake_now += 2000 * kMs;
    tally.AdvancePhase(1000);
    EXPECT_EQ(terminal.writes.back(), Drawn("reading orders 1000, 500/s"));
  }
  EXPECT_EQ(terminal.writes.back(), kClear) << "taken off at the end";
  size_t writes = terminal.writes.size();
  tally.AdvancePhase();
  EXPECT_EQ(terminal.writes.size(), writes) << "no longer listening";
}

TEST(StatusLine, EndsWithoutWritingWhenNeverDrawn) {
  RunTally tally;
  FakeTerminal terminal;
  { StatusLine line(&tally, &terminal, &FakeClock); }
  EXPECT_TRUE(terminal.writes.empty());
}

}  // namespace
