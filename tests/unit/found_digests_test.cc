#include "verify/found_digests.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

// The found digests through the reads after the first: added in read
// order, matched by the expected ones, then the collection read again.
TEST(FoundDigests, FoldsEqualDigestsAndNamesTheLaterCopiesUnmatched) {
  struct Case {
    const char* name;
    std::vector<FormDigest> found;
    std::vector<FormDigest> expected;
    std::vector<bool> matches;    // per expected digest
    std::vector<bool> unmatched;  // per found digest, read again in order
  };
  const Case cases[] = {
      {"all matched",
       {3, 1, 2},
       {1, 2, 3},
       {true, true, true},
       {false, false, false}},
      {"doubled: the second of each is left",
       {1, 2, 1, 2},
       {2, 1},
       {true, true},
       {false, false, true, true}},
      {"an expected one with no found one",
       {5},
       {5, 6},
       {true, false},
       {false}},
      {"more expected than found: the last expected one has none",
       {7, 7, 7},
       {7, 7, 7, 7},
       {true, true, true, false},
       {false, false, false}},
      {"two of three alike matched",
       {7, 9, 7, 7},
       {7, 7},
       {true, true},
       {false, true, false, true}},
      {"nothing expected", {4, 4}, {}, {}, {true, true}},
      {"nothing found", {}, {8}, {false}, {}},
  };
  for (const Case& c : cases) {
    FoundDigests digests;
    digests.Reserve(c.found.size());
    for (FormDigest digest : c.found) digests.Add(digest);
    digests.Add(99);  // beyond what was foretold: refused
    digests.Fold();
    EXPECT_EQ(digests.documents(), c.found.size()) << c.name;
    std::vector<bool> matches;
    for (FormDigest digest : c.expected) {
      matches.push_back(digests.Match(digest));
    }
    EXPECT_EQ(matches, c.matches) << c.name;
    digests.KeepUnmatched();
    std::vector<bool> unmatched;
    for (FormDigest digest : c.found) {
      unmatched.push_back(digests.TakeUnmatched(digest));
    }
    EXPECT_EQ(unmatched, c.unmatched) << c.name;
  }
}

// The digests are whole 128-bit values: ones equal in their low or high
// half only are not folded together.
TEST(FoundDigests, TellsDigestsApartByAll128Bits) {
  const FormDigest low = 5;
  const FormDigest high = (static_cast<FormDigest>(5) << 64) | 5;
  FoundDigests digests;
  digests.Reserve(2);
  digests.Add(low);
  digests.Add(high);
  digests.Fold();
  EXPECT_TRUE(digests.Match(high));
  EXPECT_FALSE(digests.Match(high));
  digests.KeepUnmatched();
  EXPECT_TRUE(digests.TakeUnmatched(low));
  EXPECT_FALSE(digests.TakeUnmatched(high));
}

}  // namespace
