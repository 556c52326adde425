#include "operator/resume_report.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/run_tally.h"
#include "operator/resume_findings.h"

namespace {

VerifiedCollection Collection(const char* name, size_t expected,
                              size_t present) {
  VerifiedCollection collection;
  collection.collection = name;
  collection.expected = expected;
  collection.found = present;
  collection.matching = present;
  return collection;
}

// Keys compared (600 expected, 120 present); the three that orders implies
// counted empty, their old collection not read yet.
ResumeFindings KeysComparedOrdersNot() {
  ResumeFindings findings;
  findings.compared = true;
  findings.comparison.collections = {
      Collection("Keys", 600, 120), Collection("Order", 0, 0),
      Collection("Customer", 0, 0), Collection("Bank", 0, 0)};
  findings.expected_known = {true, false, false, false};
  return findings;
}

TEST(ResumeLines, WhatIsNotCountedYetIsToldAsEveryExpectedDocument) {
  ResumeFindings findings = KeysComparedOrdersNot();
  RunTally tally;
  tally.Read("keys").undecodable = 3;
  EXPECT_EQ(ComposeResumeFigureLines(findings, tally),
            (std::vector<std::string>{
                "Resume: Keys: 600 expected, 120 present, 480 to insert",
                "Resume: Order: 0 present, every document expected of it to "
                "insert",
                "Resume: Customer: 0 present, every document expected of it "
                "to insert",
                "Resume: Bank: 0 present, every document expected of it to "
                "insert",
                "Resume: keys: 3 documents could not be decoded and imply "
                "nothing"}));
  EXPECT_EQ(ComposeResumeInsertingLine(findings),
            "Resume: inserting 480 missing documents and every document "
            "expected of Order, Customer and Bank");
  EXPECT_TRUE(findings.anything_to_insert());

  // Every one empty: nothing is counted yet.
  ResumeFindings empty = KeysComparedOrdersNot();
  empty.comparison.collections[0] = Collection("Keys", 0, 0);
  empty.expected_known[0] = false;
  EXPECT_EQ(ComposeResumeInsertingLine(empty),
            "Resume: inserting every document expected of Keys, Order, "
            "Customer and Bank");
}

TEST(ResumeLines, TheClosingLineCountsWhatIsStillMissingByItsCause) {
  struct Case {
    const char* name;
    size_t failed;
    size_t unknown;
    size_t not_built_again;
    const char* line;
  };
  const Case cases[] = {
      {"failed inserts", 2, 0, 0,
       "Resume: incomplete: 2 documents still missing, as their inserts "
       "failed; fix the cause and run --resume again"},
      {"one of unknown outcome", 0, 1, 0,
       "Resume: incomplete: 1 document still missing, as its insert failed "
       "(1 of unknown outcome, which may be stored); fix the cause and run "
       "--resume again"},
      {"owed, not built again", 0, 0, 1,
       "Resume: incomplete: 1 document still missing, as it is no longer "
       "built from the old collections, which changed since they were "
       "compared; make sure nothing writes to DATABASE_OLD and run --resume "
       "again"},
      {"both", 1, 0, 2,
       "Resume: incomplete: 3 documents still missing: 1 as its insert "
       "failed, 2 as they are no longer built from the old collections, "
       "which changed since they were compared; fix the cause, make sure "
       "nothing writes to DATABASE_OLD and run --resume again"},
  };
  for (const Case& c : cases) {
    ResumeFindings findings = KeysComparedOrdersNot();
    findings.outcome = ResumeOutcome::kStillMissing;
    findings.still_missing = c.failed + c.unknown + c.not_built_again;
    findings.unknown_outcome = c.unknown;
    findings.not_built_again = c.not_built_again;
    EXPECT_EQ(ComposeResumeOutcomeLines(findings),
              std::vector<std::string>{c.line})
        << c.name;
  }
}

}  // namespace
