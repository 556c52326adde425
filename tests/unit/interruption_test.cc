#include "base/interruption.h"

#include <gtest/gtest.h>

#include <csignal>

namespace {

struct Written {
  const char* collection;
  size_t attempted;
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
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    RunTally tally;
    tally.Read("keys").documents = c.keys_read;
    if (std::string_view(c.collection) == "orders") tally.Read("orders");
    for (const Written& w : c.writes)
      tally.Write(w.collection).attempted = w.attempted;
    EXPECT_EQ(InterruptionLine(c.signal, tally, c.activity, c.collection),
              c.line);
  }
}

}  // namespace
