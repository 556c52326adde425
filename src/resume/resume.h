// A resume (--resume): finishes whatever an earlier run left unfinished,
// so that running it after any run, or twice, is running the migration
// once. It makes the checks of a run's start that still make sense
// (migrate/target_checks.h), then the comparison of a verification
// (verify/database_comparison.h), and from it inserts exactly the expected
// documents that have no match, through the run's own writer (single or
// batched, with its settlement, retries, failure lines and stops), in a
// run's order: keys, then customers and orders in the old orders' read
// order, then bank balances. Of equal expected documents only some of
// which are there, it inserts as many as are missing. Each is the
// document the migrations built for the comparison, with a fresh _id and
// stamps of the time it is sent (verify/canonical_document.h).
//
// It never deletes or changes a document: when the new collections hold
// anything the old database does not imply, when a count of them changed
// while they were read (another process is writing), or when a check
// fails, it writes nothing and refuses; when a read failed, what is
// missing is not known and it writes nothing either. Its memory is the
// verification's (verify/document_comparison.h): what it inserts is what
// the comparison names missing, whose forms it keeps.
#ifndef CREDIT_MIGRATE_RESUME_RESUME_H_
#define CREDIT_MIGRATE_RESUME_RESUME_H_

#include <cstdint>
#include <string_view>
#include <vector>

#include "base/run_tally.h"
#include "migrate/record_writer.h"
#include "operator/exit_meaning.h"
#include "operator/resume_findings.h"
#include "verify/database_comparison.h"

class Resume {
 public:
  // `findings` must outlive the resume.
  Resume(RunTally* tally, ResumeFindings* findings);

  // Checks the databases and compares them, and logs the checks, the
  // figures and, when it cannot go on, why. True when it can go on to
  // insert; otherwise nothing was written, and *exit_status and *end say
  // how the resume ends (2 and kResumeRefused for a refusal, 3 and
  // kResume when a read failed).
  bool Compare(int* exit_status, RunEnd* end);

  // Inserts every missing document through `writer` and logs the closing
  // line; the exit status: 0 when nothing is missing any more, 1 when an
  // insert failed or its outcome is unknown. Call once Compare returned
  // true.
  int InsertMissing(RecordWriter& writer);

 private:
  RunTally* const tally_;
  ResumeFindings* const findings_;
  DatabaseComparison comparison_;
  RunOrder run_order_;
};

#endif  // CREDIT_MIGRATE_RESUME_RESUME_H_
