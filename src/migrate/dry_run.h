// A dry run: the checks that would make a run go wrong (the new collections
// already hold documents, one database for both, an old collection that is
// not there), then both migrations through a writer that sends nothing, so
// the log is a run's log less the failed inserts' lines, then the report,
// with the documents the target's unique indexes would refuse
// (migrate/unique_index_forecast.h). Those checks and the index forecast
// are its only reads of the new database: counts, index listings and the
// indexed fields of the documents there.
#ifndef CREDIT_MIGRATE_MIGRATE_DRY_RUN_H_
#define CREDIT_MIGRATE_MIGRATE_DRY_RUN_H_

#include "base/run_tally.h"

// Runs against OldDatabase and NewDatabase and returns the exit status: 0
// when every check passed, 1 otherwise.
int RunDryRun(RunTally* tally);

#endif  // CREDIT_MIGRATE_MIGRATE_DRY_RUN_H_
