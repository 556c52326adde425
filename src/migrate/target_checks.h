// The checks of the databases that would make a run go wrong, made before
// anything is written: the new collections already hold documents, one
// database for both, an old collection that is not there. A dry run
// reports them among its figures; --preflight refuses a run that fails one.
// They are the only reads of the new database, and counts only.
#ifndef CREDIT_MIGRATE_MIGRATE_TARGET_CHECKS_H_
#define CREDIT_MIGRATE_MIGRATE_TARGET_CHECKS_H_

#include "base/run_tally.h"
#include "operator/dry_run_report.h"

// What OldDatabase and NewDatabase hold now.
TargetFindings CheckDatabases();
// The same less the counts of the new collections (`targets` is empty).
TargetFindings CheckOldDatabase();

// Logs the report's lines, one operand each, and keeps each failed check in
// `tally` as a failure.
void LogReportLines(const DryRunReport& report, RunTally* tally);

// Checks the databases and logs each check's outcome as the dry run words
// it; each failed check is kept in `tally` as a failure. True when every
// check passed.
bool PassPreflight(RunTally* tally);

// The same for a resume, whose target may hold documents: only the checks
// of ComposeResumeChecks.
bool PassResumeChecks(RunTally* tally);

#endif  // CREDIT_MIGRATE_MIGRATE_TARGET_CHECKS_H_
