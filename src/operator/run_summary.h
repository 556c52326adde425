// The closing summary of a run on a terminal: per new collection the
// documents inserted and the inserts that failed, the keys too short to
// migrate, the undecodable documents, what else failed, the elapsed time
// and what the exit status means, after a finished run or an interrupted one
// (with the figures up to the interruption), and where the run report is
// when there is one. Plain lines after the log, not log lines: a redirected
// run's log stays exactly as it is.
#ifndef CREDIT_MIGRATE_OPERATOR_RUN_SUMMARY_H_
#define CREDIT_MIGRATE_OPERATOR_RUN_SUMMARY_H_

#include <string>

#include "base/run_tally.h"

// The whole summary, each line ending in a line feed; `report_path` is
// empty when the run writes no report.
std::string ComposeRunSummary(const RunTally& tally, int exit_status,
                              double elapsed_seconds,
                              const std::string& report_path = "");

#endif  // CREDIT_MIGRATE_OPERATOR_RUN_SUMMARY_H_
