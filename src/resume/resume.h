// A resume (--resume): finishes whatever an earlier run left unfinished,
// so that running it after any run, or twice, is running the migration
// once. It makes the checks of a run's start that still make sense
// (migrate/target_checks.h), then the comparison of a verification
// (verify/database_comparison.h), which tells per new collection what is
// owed without keeping a copy of it (verify/owed_documents.h). Once the
// new collections are counted a second time and before anything is
// written, it reads again each old collection whose new collections are
// owed anything, through the migrations, so that every document is built
// exactly as a run builds it (a fresh _id, the current time as its
// stamps), and hands exactly those owed to the run's own writer (single
// or batched, with its settlement, retries, failure lines and stops,
// resume/owed_writer.h), in a run's order: keys, then customers and
// orders as the run hands them over, then bank balances. Of equal
// expected documents only some of which are there, it inserts as many as
// are missing. A new collection counted empty is owed every document
// expected of it; where all that an old collection implies was counted
// empty, the comparison does not read it, and the inserts' read is its
// only one (a resume into an empty target reads as a run does).
//
// The old database is taken to be quiet, as the runbook says. Should it
// change between the comparison and the inserts, an owed document that is
// not built again counts as still missing (exit status 1, never
// "complete"), and one built that was not owed is not inserted; a
// collection counted empty takes every document built for it.
//
// It never deletes or changes a document: when the new collections hold
// anything the old database does not imply, when a count of them changed
// while they were read (another process is writing), or when a check
// fails, it writes nothing and refuses; when a read failed, what is
// missing is not known and it writes nothing either. A read of an old
// collection that fails while it inserts is a run's failed read: its
// line, exit status 3, what was inserted before it stands. Its memory is
// at most a verification's, and neither an empty nor a complete target
// makes it grow with the data.
#ifndef CREDIT_MIGRATE_RESUME_RESUME_H_
#define CREDIT_MIGRATE_RESUME_RESUME_H_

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
  // insert failed or its outcome is unknown or an owed document was not
  // built again, 3 when a read of an old collection failed. Call once
  // Compare returned true.
  int InsertMissing(RecordWriter& writer);

 private:
  RunTally* const tally_;
  ResumeFindings* const findings_;
  DatabaseComparison comparison_;
};

#endif  // CREDIT_MIGRATE_RESUME_RESUME_H_
