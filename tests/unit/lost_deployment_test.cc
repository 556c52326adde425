#include "startup/lost_deployment.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <string>

namespace {

// Events, one letter each: 'o' an operation starts (its result is written
// down: 'L' fails at once, '.' goes ahead), 'm' it finds no server, 'w' the
// monitor reports a writable server, 'u' one that suits nothing.
std::string Play(const char* events) {
  LostDeployment lost(nullptr, [](Access) { return false; });
  std::string results;
  for (const char* e = events; *e != '\0'; ++e) {
    switch (*e) {
      case 'o':
        results += lost.StillLost(Access::kWrite) ? 'L' : '.';
        break;
      case 'm':
        lost.NoteNoServer();
        break;
      case 'w':
        lost.NoteSuitable(true, true);
        break;
      case 'u':
        lost.NoteSuitable(false, false);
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

}  // namespace
