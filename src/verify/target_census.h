// Whether anything wrote to the new collections while a comparison read
// them: their documents are counted before the reads and again after, and
// a count that changed means another process (most likely a run still
// going) was writing, so that what was read proves nothing. A safety net
// beside the runbook's rule of one run at a time, not a lock: a writer
// that sends nothing for the whole comparison goes unseen.
#ifndef CREDIT_MIGRATE_VERIFY_TARGET_CENSUS_H_
#define CREDIT_MIGRATE_VERIFY_TARGET_CENSUS_H_

#include <cstdint>
#include <string>
#include <vector>

#include "operator/verification_findings.h"

class Client;

struct TargetCensus {
  // Per new collection, in kNewCollections' order; -1 where the count
  // failed.
  std::vector<int64_t> documents;
  // The log line of each count that failed ("Failed to count Keys, error:
  // ..."), without its stamp.
  std::vector<std::string> failures;
};

// Counts NewDatabase's Keys, Order, Customer and Bank ("count" commands,
// with the connection's read preference), all at once where the pool has
// room for a client per count (Client::Lane) and one after another on the
// run's client where it has none; it returns when all four have ended. A
// collection that does not exist holds 0. Logs nothing.
TargetCensus TakeTargetCensus();

// For a census taken beside the run's own reads: four further clients of
// the pool (Client::Lane), one per count, made on the run's thread; none
// when the pool lacks room for all four.
std::vector<Client*> CountingLanes();
// The census, its counts all at once on `lanes` (from CountingLanes) and
// none on the run's client, so that it may be taken on another thread.
TargetCensus TakeTargetCensusOn(const std::vector<Client*>& lanes);

// The collections counted both times whose count differs.
std::vector<CountChange> CensusChanges(const TargetCensus& before,
                                       const TargetCensus& after);

#endif  // CREDIT_MIGRATE_VERIFY_TARGET_CENSUS_H_
