#include "connection/lost_deployment.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <string>

namespace {

// Events, one letter each: 'o' a write starts and 'r' a read starts (its
// result is written down: 'L' fails at once, '.' goes ahead), 'm' it finds
// no server; the monitor reports 'w' a writable server, 'R' a readable one
// that takes no writes, 'u' one that suits nothing; at a check point, 's'
// asks whether the deployment is lost for writes and 't' for reads
// (written down as 'S' lost, '-' not). A second thread's operations: 'O' a
// read starts, 'M' it finds no server, 'E' it ends.
std::string Play(const char* events) {
  LostDeployment lost(nullptr, [](Access) { return false; });
  LostDeployment::Operations other;
  std::string results;
  for (const char* e = events; *e != '\0'; ++e) {
    switch (*e) {
      case 'O':
        results += lost.StillLost(Access::kRead, &other) ? 'L' : '.';
        break;
      case 'M':
        lost.NoteNoServer(&other);
        break;
      case 'E':
        lost.EndOperation(&other);
        break;
      case 'o':
        results += lost.StillLost(Access::kWrite) ? 'L' : '.';
        break;
      case 'r':
        results += lost.StillLost(Access::kRead) ? 'L' : '.';
        break;
      case 'm':
        lost.NoteNoServer();
        break;
      case 'w':
        lost.NoteSuitable(true, true);
        break;
      case 'R':
        lost.NoteSuitable(true, false);
        break;
      case 'u':
        lost.NoteSuitable(false, false);
        break;
      case 's':
        results += lost.LostFor(Access::kWrite) ? 'S' : '-';
        break;
      case 't':
        results += lost.LostFor(Access::kRead) ? 'S' : '-';
        break;
    }
  }
  return results;
}

TEST(LostDeployment, CountsTheDeploymentLostAfterTwoMissesInARow) {
  struct Case {
    const char* name;
    const char* events;
    const char* results;
  };
  const Case kCases[] = {
      {"no miss", "ooo", "..."},
      {"one miss: the next operation waits again", "omo", ".."},
      {"two misses in a row", "uomomooo", "..LLL"},
      {"a miss, an operation that reaches a server, a miss", "omoomo", "...."},
      {"commands of one operation miss once", "ummmoo", ".."},
      {"lost until the monitor sees a server", "uomomoowoo", "..LL.."},
      {"back, then lost again after two more misses", "uomomowoumomo",
       "..L..L"},
      {"a report of a server while not lost changes nothing", "womo", ".."},
      {"a read goes ahead once a readable server is seen", "uomomRor", "..L."},
      {"a write waits for a writable one", "uomomRoo", "..LL"},
      {"the check points: lost for both after two misses", "uomomst", "..SS"},
      {"the check points: not after one", "uomst", ".--"},
      {"the check points: a readable server ends it for reads only", "uomomRst",
       "..S-"},
      {"the check points: the monitor saw a server come back", "uomomwst",
       "..--"},
      {"a check point changes nothing",
       "uomomsss"
       "wo",
       "..SSS."},
      // Two threads: one row of misses, in the order operations end.
      {"a miss of each thread in a row", "uomOMEs", "..S"},
      {"one thread's miss counts once however its commands fail", "uOMMEs",
       ".-"},
      {"the other's operation that reached a server breaks the row", "uomOEoms",
       "...-"},
      {"an operation whose end is seen only at the next start does not break "
       "a row the other began meanwhile",
       "uoOMEoms", "...S"},
      {"nor when the other's miss is still under way", "uoOMoms", "...S"},
      {"misses of two operations under way at once count as one", "uoOmMEsoms",
       "..-.S"},
      {"a miss of the other after a lost deployment's return is a first one",
       "uomomwoOMEs", "....-"},
  };
  for (const Case& c : kCases) {
    EXPECT_EQ(Play(c.events), c.results) << c.name;
  }
}

TEST(LostDeployment, TheWatchSeesTheDeploymentBack) {
  std::promise<bool> answer;
  std::shared_future<bool> found = answer.get_future().share();
  std::atomic<int> probes{0};
  std::atomic<bool> probed_for_reads{false};
  LostDeployment lost(nullptr, [&](Access access) {
    probes++;
    probed_for_reads = access == Access::kRead;
    return found.get();
  });
  lost.NoteSuitable(false, false);
  ASSERT_FALSE(lost.StillLost(Access::kRead));
  lost.NoteNoServer();
  ASSERT_FALSE(lost.StillLost(Access::kRead));
  lost.NoteNoServer();
  // The watch is waiting for a server; nothing has been seen yet.
  EXPECT_TRUE(lost.StillLost(Access::kRead));
  answer.set_value(true);
  // Waits for the watch to hand its finding over, or fails after a bound
  // far above any scheduling delay.
  const auto give_up =
      std::chrono::steady_clock::now() + std::chrono::seconds(10);
  bool still_lost = true;
  while (still_lost && std::chrono::steady_clock::now() < give_up) {
    still_lost = lost.StillLost(Access::kRead);
    if (still_lost) std::this_thread::yield();
  }
  EXPECT_FALSE(still_lost);
  EXPECT_GE(probes.load(), 1);
  EXPECT_TRUE(probed_for_reads.load());
}

// Once the watch has seen the deployment back, the count of misses starts
// afresh: one later miss is a first one again, and the operation after it
// waits instead of failing at once.
TEST(LostDeployment, AfterTheWatchSawItBackOneMissIsAFirstOne) {
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<int> probes{0};
  // The first probe finds the deployment; any later one would find nothing.
  LostDeployment lost(nullptr, [&](Access) {
    if (probes++ > 0) return false;
    released.wait();
    return true;
  });
  lost.NoteSuitable(false, false);
  ASSERT_FALSE(lost.StillLost(Access::kWrite));
  lost.NoteNoServer();
  ASSERT_FALSE(lost.StillLost(Access::kWrite));
  lost.NoteNoServer();
  ASSERT_TRUE(lost.LostFor(Access::kWrite));
  release.set_value();
  // Seen without starting an operation, which would itself clear the count.
  const auto give_up =
      std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (lost.LostFor(Access::kWrite) &&
         std::chrono::steady_clock::now() < give_up) {
    std::this_thread::yield();
  }
  ASSERT_FALSE(lost.LostFor(Access::kWrite)) << "the watch saw nothing";
  // The operation under way when it was lost finds no server once more.
  EXPECT_FALSE(lost.StillLost(Access::kWrite));
  lost.NoteNoServer();
  EXPECT_FALSE(lost.StillLost(Access::kWrite));
  EXPECT_FALSE(lost.LostFor(Access::kWrite));
}

}  // namespace
