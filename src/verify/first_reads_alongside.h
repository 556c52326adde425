// The first reads of the new collections, made on a client of their own
// while the run's thread reads the old collections: a first read only
// fills its comparison's found side of the digest buckets, which does not
// depend on the order (verify/digest_buckets.h), so a comparison then
// costs about its longest read rather than the sum of them.
//
// The reading thread never logs and never touches the tally: what it
// counts, and each read's outcome, wait until Finish, which the run's
// thread calls once the old collections are read, so that the counts and
// the lines of failed reads come in the new collections' order, where
// reads one after the other put them. Without room in the pool for
// another client, nothing is started, and the caller reads as before.
#ifndef CREDIT_MIGRATE_VERIFY_FIRST_READS_ALONGSIDE_H_
#define CREDIT_MIGRATE_VERIFY_FIRST_READS_ALONGSIDE_H_

#include <cstddef>
#include <deque>
#include <thread>
#include <vector>

#include "base/run_tally.h"
#include "base/status.h"
#include "verify/document_comparison.h"
#include "verify/target_census.h"

class FirstReadsAlongside {
 public:
  // Starts reading, in kNewCollections' order, into `comparisons` (which
  // must outlive this), when the pool has room for another client. With
  // `census_lanes` (verify/target_census.h: CountingLanes), the new
  // collections are first counted on them, so that the census before the
  // reads goes beside the old collections' reads too.
  FirstReadsAlongside(std::deque<DocumentComparison>* comparisons,
                      std::vector<Client*> census_lanes);
  FirstReadsAlongside(const FirstReadsAlongside&) = delete;
  FirstReadsAlongside& operator=(const FirstReadsAlongside&) = delete;
  // Waits for the reads, should Finish not have been called.
  ~FirstReadsAlongside();

  bool started() const { return reading_.joinable() || finished_; }

  // Waits for the reads to end; then counts each collection's documents
  // read in `tally`, in kNewCollections' order, and appends each read's
  // outcome to `reads`, for the caller to tell a failed one. Once, and
  // only when started().
  void Finish(RunTally* tally, std::vector<Status>* reads);
  // After Finish: the census taken before the reads, when asked for.
  const TargetCensus& census() const { return census_; }

 private:
  std::deque<DocumentComparison>* const comparisons_;
  const std::vector<Client*> census_lanes_;
  TargetCensus census_;
  std::vector<size_t> documents_;
  std::vector<Status> outcomes_;
  std::thread reading_;
  bool finished_ = false;
};

#endif  // CREDIT_MIGRATE_VERIFY_FIRST_READS_ALONGSIDE_H_
