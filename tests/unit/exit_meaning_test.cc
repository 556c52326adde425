#include "operator/exit_meaning.h"

#include <gtest/gtest.h>

#include "migrate/lost_deployment_stop.h"

namespace {

TEST(FinishedRunStatus, AFailedReadOutranksAFailedDocument) {
  struct Case {
    const char* name;
    bool keys_failed;
    bool orders_failed;
    bool clean;
    int status;
  };
  const Case kCases[] = {
      {"nothing failed", false, false, true, 0},
      {"a document failed", false, false, false, 1},
      {"the read of keys failed", true, false, true, 3},
      {"the read of orders failed, documents too", false, true, false, 3},
  };
  for (const Case& c : kCases) {
    RunTally tally;
    tally.Read("keys").failed = c.keys_failed;
    tally.Read("orders").failed = c.orders_failed;
    EXPECT_EQ(FinishedRunStatus(tally, c.clean), c.status) << c.name;
  }
}

TEST(ExitStatusMeaning, StatusThreeIsAnIncompleteRun) {
  const std::string incomplete =
      "the run did not cover the whole old database: a read failed, or the "
      "deployment was lost; what was written stands";
  EXPECT_EQ(ExitStatusMeaning(3, RunEnd::kRun), incomplete);
  EXPECT_EQ(ExitStatusMeaning(3, RunEnd::kDeploymentLost), incomplete);
  EXPECT_EQ(ExitStatusMeaning(1, RunEnd::kRun),
            "the migration ran, but something failed");
  // A dry run keeps 1 for a failed check, a failed read included.
  EXPECT_EQ(ExitStatusMeaning(1, RunEnd::kDryRun),
            "the dry run ran and a check failed");
}

TEST(LostDeploymentLine, ThePhaseAndTheDocumentsWritten) {
  RunTally tally;
  tally.BeginPhase("reading keys", 0);
  EXPECT_EQ(LostDeploymentLine(tally),
            "Deployment lost (no server for two operations in a row): "
            "stopped while reading keys, 0 documents written");
  tally.Write("Keys").written = 2500;
  tally.Write("Keys").failed = 2;
  tally.Write("Order").attempted = 1;  // none written
  tally.Write("Customer").written = 3;
  tally.BeginPhase("migrating orders", 10);
  EXPECT_EQ(LostDeploymentLine(tally),
            "Deployment lost (no server for two operations in a row): "
            "stopped while migrating orders, 2503 documents written (Keys "
            "2500, Customer 3)");
  // Documents that may be stored are told apart, even where none of the
  // collection's was written.
  tally.Write("Order").unknown = 1;
  tally.Write("Customer").unknown = 900;
  EXPECT_EQ(LostDeploymentLine(tally),
            "Deployment lost (no server for two operations in a row): "
            "stopped while migrating orders, 2503 documents written, 901 of "
            "unknown outcome (Keys 2500, Order 0 and 1 of unknown outcome, "
            "Customer 3 and 900 of unknown outcome)");
}

}  // namespace
