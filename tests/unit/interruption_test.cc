#include "base/interruption.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <cstdio>

#include "connection/client.h"

namespace {

struct Written {
  const char* collection;
  size_t attempted;
  size_t written = 0;
  size_t unknown = 0;
};

// The line names the signal, the collection the run stopped at and its
// count, and the documents attempted in every other new collection, so an
// operator knows what the new database holds.
TEST(InterruptionLine, SaysWhereTheRunStopped) {
  struct Case {
    const char* name;
    int signal;
    size_t keys_read;
    std::vector<Written> writes;
    const char* activity;
    const char* collection;
    const char* line;
  };
  const Case kCases[] = {
      {"FirstCollection",
       SIGINT,
       4000,
       {{"Keys", 120}},
       "writing",
       "Keys",
       "Interrupted by SIGINT while writing Keys: 120 documents attempted"},
      {"OtherCollectionsListedInOrder",
       SIGTERM,
       3000,
       {{"Keys", 3000}, {"Customer", 40}, {"Order", 57}},
       "writing",
       "Order",
       "Interrupted by SIGTERM while writing Order: 57 documents attempted "
       "(also attempted: Keys 3000, Customer 40)"},
      {"CollectionsNotYetWrittenLeftOut",
       SIGHUP,
       0,
       {{"Keys", 0}, {"Bank", 2}},
       "writing",
       "Bank",
       "Interrupted by SIGHUP while writing Bank: 2 documents attempted"},
      {"Reading",
       SIGINT,
       300,
       {},
       "reading",
       "keys",
       "Interrupted by SIGINT while reading keys: 300 documents read"},
      {"ReadingAfterWrites",
       SIGINT,
       0,
       {{"Keys", 7}},
       "reading",
       "orders",
       "Interrupted by SIGINT while reading orders: 0 documents read "
       "(also attempted: Keys 7)"},
      {"UnknownOutcomesToldApartOverAllCollections",
       SIGINT,
       0,
       {{"Keys", 10, 9, 1}, {"Customer", 4, 2, 2}},
       "writing",
       "Customer",
       "Interrupted by SIGINT while writing Customer: 4 documents attempted "
       "(also attempted: Keys 10); 11 written, 3 of unknown outcome"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    RunTally tally;
    tally.Read("keys").documents = c.keys_read;
    if (std::string_view(c.collection) == "orders") tally.Read("orders");
    for (const Written& w : c.writes) {
      tally.Write(w.collection).attempted = w.attempted;
      tally.Write(w.collection).written = w.written;
      tally.Write(w.collection).unknown = w.unknown;
    }
    EXPECT_EQ(InterruptionLine(c.signal, tally, c.activity, c.collection),
              c.line);
  }
}

}  // namespace

namespace {

// Until the watching thread has taken `signal` off the pending ones.
void WaitTaken(int signal) {
  sigset_t pending;
  do {
    usleep(1000);
    sigpending(&pending);
  } while (sigismember(&pending, signal));
}

// In a child of its own, with the watching thread: the run takes its end,
// then two signals come, the first taken before the second is sent; the
// process is left to them.
[[noreturn]] void TakeTheEndThenSignalTwice() {
  // A death test's child ends with _exit, past the driver's cleanup: the
  // name of its counters' segment would meet a later process of its number.
  ReleaseDriverCounterName();
  StartInterruptionWatch();
  if (!TakeRunEnd()) _exit(99);
  kill(getpid(), SIGTERM);
  WaitTaken(SIGTERM);
  kill(getpid(), SIGINT);
  AwaitSignalsEnd();
}

std::atomic<bool> signal_ending{false};
std::atomic<bool> run_tried{false};

// The watching thread's end waits for the run's thread to try its own.
int WaitForTheRun(int exit_status, const std::string&, const RunTally*) {
  signal_ending.store(true);
  while (!run_tried.load()) usleep(1000);
  return exit_status;
}

// As when the run's own final report, with its exit status, was written
// before the second signal's end came to write one.
int RunEndOnRecord(int, const std::string&, const RunTally*) { return 3; }

[[noreturn]] void SignalThenTakeTheEnd() {
  ReleaseDriverCounterName();
  StartInterruptionWatch();
  SetInterruptionEpilogue(&WaitForTheRun);
  kill(getpid(), SIGHUP);
  while (!signal_ending.load()) usleep(1000);
  std::fputs(TakeRunEnd() ? "the run took it\n" : "the signal took it\n",
             stderr);
  run_tried.store(true);
  AwaitSignalsEnd();
}

// One end is told: a first signal once the run has taken its end changes
// nothing, a second still stops it at once; a signal that took the end
// first leaves the run's thread nothing to tell.
TEST(RunEndDeathTest, EitherTheRunOrASignalTellsTheEnd) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The first is too late and says nothing; the second's line is all.
  EXPECT_EXIT(TakeTheEndThenSignalTwice(),
              testing::ExitedWithCode(128 + SIGINT),
              "^[0-9/: ]*Stopped at once by SIGINT, a second signal\n$");
  EXPECT_EXIT(SignalThenTakeTheEnd(), testing::ExitedWithCode(128 + SIGHUP),
              "Interrupted by SIGHUP before writing anything.*"
              "the signal took it");
  // A second signal that finds another end on the record ends as it says.
  EXPECT_EXIT(
      {
        SetInterruptionEpilogue(&RunEndOnRecord);
        TakeTheEndThenSignalTwice();
      },
      testing::ExitedWithCode(3), "Stopped at once by SIGINT");
}

}  // namespace
