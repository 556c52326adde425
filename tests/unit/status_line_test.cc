#include "operator/status_line.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/duration_text.h"

namespace {

struct LineCase {
  const char* name;
  StatusLineView view;
  size_t columns;
  const char* line;
};

StatusLineView View(const char* phase, size_t done, size_t total,
                    double seconds, double waited = 0, bool stopping = false) {
  StatusLineView view;
  view.phase = phase;
  view.done = done;
  view.total = total;
  view.seconds = seconds;
  view.waited = waited;
  view.stopping = stopping;
  return view;
}

const LineCase kLineCases[] = {
    {"unknown total shows the count alone", View("reading keys", 1200, 0, 0.1),
     80, "reading keys 1200"},
    {"unknown total with a rate and no estimate",
     View("reading keys", 1200, 0, 2), 80, "reading keys 1200, 600/s"},
    {"no rate before half a second", View("migrating keys", 10, 100, 0.4), 80,
     "migrating keys 10/100 (10%)"},
    {"rate and time left", View("migrating orders", 1200, 5000, 2), 80,
     "migrating orders 1200/5000 (24%), 600/s, about 6.3s left"},
    {"minutes left", View("migrating orders", 100, 10000, 10), 80,
     "migrating orders 100/10000 (1%), 10/s, about 16m30s left"},
    {"done shows no time left", View("writing bank records", 50, 50, 1), 80,
     "writing bank records 50/50 (100%), 50/s"},
    {"under a tenth of a second left shows no time left",
     View("migrating keys", 9999, 10000, 1), 80,
     "migrating keys 9999/10000 (99%), 9999/s"},
    {"a tenth of a second left shows", View("migrating keys", 90, 100, 1), 80,
     "migrating keys 90/100 (90%), 90/s, about 0.1s left"},
    {"nothing done yet shows no rate", View("migrating keys", 0, 5, 3), 80,
     "migrating keys 0/5 (0%)"},
    {"a wait under the stall limit keeps the rate",
     View("migrating orders", 1200, 5000, 20, 4.9), 80,
     "migrating orders 1200/5000 (24%), 60/s, about 1m03s left"},
    {"a stall shows the wait instead of rate and time left",
     View("migrating orders", 1200, 5000, 20, 5), 80,
     "migrating orders 1200/5000 (24%), waiting for 5.0s"},
    {"a long stall before anything is done", View("reading keys", 0, 0, 75, 75),
     80, "reading keys 0, waiting for 1m15s"},
    {"a stop asked for comes first",
     View("migrating keys", 10, 100, 0.2, 0.1, true), 120,
     "stopping after the operation in flight; Ctrl-C again to stop at once; "
     "migrating keys 10/100 (10%)"},
    {"a stop asked for at a stall",
     View("migrating keys", 10, 100, 30, 12, true), 120,
     "stopping after the operation in flight; Ctrl-C again to stop at once; "
     "migrating keys 10/100 (10%), waiting for 12s"},
    {"a stop on 80 columns keeps the whole request",
     View("migrating keys", 10, 100, 30, 12, true), 80,
     "stopping after the operation in flight; Ctrl-C again to stop at once; "
     "migrating"},
    {"cut to leave the last column free",
     View("migrating orders", 1200, 5000, 2), 20, "migrating orders 12"},
    {"unknown width counts as 80", View("migrating orders", 1200, 5000, 2), 0,
     "migrating orders 1200/5000 (24%), 600/s, about 6.3s left"},
    {"a terminal one column wide gets an empty line",
     View("reading keys", 1, 0, 0), 1, ""},
};

TEST(ComposeStatusLine, ShowsPhaseProgressRateAndTimeLeftOrTheWait) {
  for (const LineCase& c : kLineCases) {
    EXPECT_EQ(ComposeStatusLine(c.view, c.columns), c.line) << c.name;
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
bool fake_stop = false;
bool FakeStop() { return fake_stop; }

constexpr int64_t kMs = 1'000'000;
const std::string kClear = "\r\x1b[K";

std::string Drawn(const std::string& text) { return "\r" + text + "\x1b[K"; }

TEST(StatusLine, RedrawsOnANewPhaseAndOtherwiseAtMostEveryInterval) {
  fake_now = 1000 * kMs;
  RunTally tally;
  FakeTerminal terminal;
  {
    StatusLine line(&tally, &terminal, &FakeClock, &FakeStop);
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
  { StatusLine line(&tally, &terminal, &FakeClock, &FakeStop); }
  EXPECT_TRUE(terminal.writes.empty());
}

constexpr int64_t kSecond = 1000 * kMs;

// The wait and the stop change the line without any change of the tally:
// a refresh draws them, and only them.
TEST(StatusLine, RefreshShowsAStallAndAStopAskedFor) {
  fake_now = 1000 * kMs;
  fake_stop = false;
  RunTally tally;
  FakeTerminal terminal;
  StatusLine line(&tally, &terminal, &FakeClock, &FakeStop);
  line.Refresh();
  EXPECT_TRUE(terminal.writes.empty()) << "nothing before the first change";

  tally.BeginPhase("migrating keys", 4);
  fake_now += 1 * kSecond;
  tally.AdvancePhase();
  ASSERT_EQ(terminal.writes.size(), 2u);
  EXPECT_EQ(terminal.writes.back(),
            Drawn("migrating keys 1/4 (25%), 1/s, about 3.0s left"));

  fake_now += 5 * kSecond - 1;
  line.Refresh();
  EXPECT_EQ(terminal.writes.size(), 2u) << "not yet a stall";

  fake_now += 1;
  line.Refresh();
  ASSERT_EQ(terminal.writes.size(), 3u);
  EXPECT_EQ(terminal.writes.back(),
            Drawn("migrating keys 1/4 (25%), waiting for 5.0s"));
  line.Refresh();
  EXPECT_EQ(terminal.writes.size(), 3u) << "the same text is not drawn again";

  // Taken off for a log line, the stall comes back at the next refresh.
  line.Clear();
  fake_now += 7 * kSecond;
  line.Refresh();
  EXPECT_EQ(terminal.writes.back(),
            Drawn("migrating keys 1/4 (25%), waiting for 12s"));

  // A completion ends the stall; the rate counts from the phase's start.
  fake_now += 1 * kSecond;
  tally.AdvancePhase();
  EXPECT_EQ(terminal.writes.back(),
            Drawn("migrating keys 2/4 (50%), 0/s, about 14s left"));

  fake_stop = true;
  fake_now += 1;
  line.Refresh();
  EXPECT_EQ(terminal.writes.back(),
            Drawn(std::string(kStoppingText) + "; migrating"));
  fake_stop = false;
}

}  // namespace
