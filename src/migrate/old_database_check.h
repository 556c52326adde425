// A run whose DATABASE_OLD holds neither "keys" nor "orders" (a misspelled
// name, the wrong deployment) would migrate nothing and call that a
// success. Such a run stops before anything is written, with the dry run's
// line for each collection missing. It is looked at only when the read of
// "keys" came back whole and empty, so that a run whose keys are there
// sends nothing more; a database that holds either collection, even an
// empty one, runs as before, and so does one whose collections cannot be
// listed (a server that refuses the listing). A dry run sets no stop and
// keeps its own checks.
#ifndef CREDIT_MIGRATE_MIGRATE_OLD_DATABASE_CHECK_H_
#define CREDIT_MIGRATE_MIGRATE_OLD_DATABASE_CHECK_H_

#include <functional>

#include "base/run_tally.h"

// Called once the lines are logged; it ends the process. Set once, before
// the migrations start.
using MissingOldDatabaseEnd = std::function<void()>;
void StopWhenOldDatabaseMissing(MissingOldDatabaseEnd end);

// Called by the key migration when its read came back whole and empty:
// when a stop is set and OldDatabase holds neither old collection, logs
// one line per collection, keeps each as a failure in `tally`, and ends.
void EndIfOldDatabaseMissing(RunTally* tally);

#endif  // CREDIT_MIGRATE_MIGRATE_OLD_DATABASE_CHECK_H_
