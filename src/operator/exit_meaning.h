// What an exit status tells the operator, in the words that the closing
// summary and the run report give it.
#ifndef CREDIT_MIGRATE_OPERATOR_EXIT_MEANING_H_
#define CREDIT_MIGRATE_OPERATOR_EXIT_MEANING_H_

#include <string>

#include "base/run_tally.h"

// How the run came to its end, where the status alone does not say it.
enum class RunEnd {
  kRun,             // a run's migrations, finished or interrupted
  kDryRun,          // a dry run, finished or interrupted
  kNotStarted,      // it could not start
  kRefused,         // the preflight checks refused the run
  kVerify,          // a verification (--verify), finished or interrupted
  kDeploymentLost,  // a run stopped where its deployment was lost
  kResume,          // a resume (--resume), finished or interrupted
  kResumeRefused,   // a resume that refused to write anything
};

// The status of a run that did not cover the whole old database, and what
// it means; shared by every mode that reads the old database whole.
inline constexpr int kIncompleteRunStatus = 3;
inline constexpr const char* kIncompleteRunMeaning =
    "the run did not cover the whole old database: a read failed, or the "
    "deployment was lost; what was written stands";

// The status of a run's migrations that ran to their end: 3 when a read
// of an old collection failed, else 0 when `clean` (nothing failed), else 1.
int FinishedRunStatus(const RunTally& tally, bool clean);

// E.g. "the migration ran and nothing failed", "interrupted by SIGTERM".
std::string ExitStatusMeaning(int exit_status, RunEnd end);

// "SIGINT", "SIGTERM", "SIGHUP", else "signal N".
std::string SignalNameOf(int signal);

#endif  // CREDIT_MIGRATE_OPERATOR_EXIT_MEANING_H_
