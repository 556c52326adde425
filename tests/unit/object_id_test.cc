#include "store/object_id.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <ctime>
#include <set>
#include <thread>
#include <vector>

namespace {

uint32_t Seconds(const bson_oid_t& oid) {
  return (uint32_t{oid.bytes[0]} << 24) | (uint32_t{oid.bytes[1]} << 16) |
         (uint32_t{oid.bytes[2]} << 8) | oid.bytes[3];
}

uint32_t Counter(const bson_oid_t& oid) {
  return (uint32_t{oid.bytes[9]} << 16) | (uint32_t{oid.bytes[10]} << 8) |
         oid.bytes[11];
}

TEST(ObjectId, Layout) {
  const struct {
    const char* name;
    uint32_t seconds;
    uint32_t counter;
    std::array<uint8_t, 12> bytes;
  } kCases[] = {
      {"fields big-endian",
       0x01020304,
       0x00A0B0C0,
       {1, 2, 3, 4, 0xF1, 0xF2, 0xF3, 0xF4, 0xF5, 0xA0, 0xB0, 0xC0}},
      {"counter keeps its low 24 bits",
       0xFFFFFFFF,
       0xFF123456,
       {0xFF, 0xFF, 0xFF, 0xFF, 0xF1, 0xF2, 0xF3, 0xF4, 0xF5, 0x12, 0x34,
        0x56}},
  };
  const std::array<uint8_t, 5> kRandom = {0xF1, 0xF2, 0xF3, 0xF4, 0xF5};
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    const bson_oid_t oid = ComposeObjectId(c.seconds, kRandom, c.counter);
    EXPECT_EQ(std::memcmp(oid.bytes, c.bytes.data(), 12), 0);
  }
}

TEST(ObjectId, ConsecutiveIdsShareTheProcessPartAndCountUp) {
  const auto before = static_cast<uint32_t>(std::time(nullptr));
  const bson_oid_t first = NewObjectId();
  const bson_oid_t second = NewObjectId();
  const auto after = static_cast<uint32_t>(std::time(nullptr));

  EXPECT_EQ(std::memcmp(&first.bytes[4], &second.bytes[4], 5), 0);
  EXPECT_EQ((Counter(first) + 1) & 0xFFFFFF, Counter(second));
  for (const bson_oid_t& oid : {first, second}) {
    EXPECT_GE(Seconds(oid), before);
    EXPECT_LE(Seconds(oid), after);
  }
}

// Each identifier takes its own counter value, also under contention.
TEST(ObjectId, ThreadsNeverShareACounterValue) {
  constexpr int kThreads = 4;
  constexpr int kPerThread = 20000;
  std::vector<std::vector<uint32_t>> counters(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&counters, t] {
      for (int i = 0; i < kPerThread; ++i) {
        counters[t].push_back(Counter(NewObjectId()));
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  std::set<uint32_t> distinct;
  for (const auto& list : counters) distinct.insert(list.begin(), list.end());
  EXPECT_EQ(distinct.size(), size_t{kThreads * kPerThread});
}

}  // namespace
