#include "operator/run_summary.h"

#include <gtest/gtest.h>

namespace {

TEST(RunSummary, CountsPerCollectionAndWhatTheStatusMeans) {
  RunTally tally;
  tally.Read("keys").documents = 4;
  tally.keys_too_short = 1;
  WriteTally& keys = tally.Write("Keys");
  keys.written = 2;
  keys.failed = 1;
  tally.Read("orders").undecodable = 2;
  tally.Read("orders").failed = true;
  tally.Write("Order").written = 3;
  tally.Write("Order").unknown = 2;
  tally.bank_out_of_range = 1;

  EXPECT_EQ(ComposeRunSummary(tally, 1, 75.5),
            "Summary:\n"
            "  Keys: 2 inserted, 1 failed\n"
            "  Order: 3 inserted, 0 failed, 2 of unknown outcome (may be "
            "stored)\n"
            "  Customer: 0 inserted, 0 failed\n"
            "  Bank: 0 inserted, 0 failed\n"
            "  keys too short to migrate: 1\n"
            "  the read of orders failed\n"
            "  undecodable documents: 0 in keys, 2 in orders\n"
            "  bank balances out of range, not written: 1\n"
            "  elapsed: 1m15s\n"
            "  exit status 1: the migration ran, but something failed; see "
            "the log above\n");
}

TEST(RunSummary, CleanRunSaysNothingFailed) {
  RunTally tally;
  std::string summary = ComposeRunSummary(tally, 0, 0.25);
  EXPECT_TRUE(summary.ends_with(
      "  elapsed: 0.2s\n"
      "  exit status 0: the migration ran and nothing failed\n"))
      << summary;
  EXPECT_EQ(summary.find("out of range"), std::string::npos);
  EXPECT_EQ(summary.find("read of"), std::string::npos);
}

TEST(RunSummary, LastLinesTellAnInterruptionAndWhereTheReportIs) {
  RunTally tally;
  tally.Write("Keys").written = 5;
  struct Case {
    int exit_status;
    std::string report_path;
    std::string ending;
  } const kCases[] = {
      {130, "",
       "  Keys: 5 inserted, 0 failed\n"
       "  Order: 0 inserted, 0 failed\n"},
      {143, "",
       "  exit status 143: interrupted by SIGTERM; see the log above\n"},
      {0, "run.json",
       "  exit status 0: the migration ran and nothing failed\n"
       "  the report, with every failure and its document: run.json\n"},
      {129, "out/run\n.json",
       "  exit status 129: interrupted by SIGHUP; see the log above\n"
       "  the report, with every failure and its document: out/run\\n.json\n"},
  };
  for (const Case& c : kCases) {
    std::string summary =
        ComposeRunSummary(tally, c.exit_status, 1.0, c.report_path);
    EXPECT_NE(summary.find(c.ending), std::string::npos) << summary;
    if (c.report_path.empty()) {
      EXPECT_TRUE(summary.ends_with("see the log above\n")) << summary;
    }
  }
}

}  // namespace
