// The closing summary of a run on a terminal: per new collection the
// documents inserted and the inserts that failed, the keys too short to
// migrate, the undecodable documents, what else failed, the elapsed time
// and what the exit status means. Plain lines after the log, not log lines:
// a redirected run's log stays exactly as it is.
#ifndef CREDIT_MIGRATE_OPERATOR_RUN_SUMMARY_H_
#define CREDIT_MIGRATE_OPERATOR_RUN_SUMMARY_H_

#include <string>

#include "base/run_tally.h"

// The whole summary, each line ending in a line feed.
std::string ComposeRunSummary(const RunTally& tally, int exit_status,
                              double elapsed_seconds);

#endif  // CREDIT_MIGRATE_OPERATOR_RUN_SUMMARY_H_
