// What a resume (--resume) found before it wrote anything, and how it came
// out: the comparison's figures per new collection, the unexpected
// documents that make it refuse, and what it inserted. Filled by the
// resume, read by its log lines, its report section and its closing
// summary.
#ifndef CREDIT_MIGRATE_OPERATOR_RESUME_FINDINGS_H_
#define CREDIT_MIGRATE_OPERATOR_RESUME_FINDINGS_H_

#include <cstddef>
#include <string>

#include "operator/verification_findings.h"

// How a resume came out, once it has.
enum class ResumeOutcome {
  kNone,              // not yet: comparing or inserting (or stopped there)
  kChecksFailed,      // a check of the databases failed; nothing was compared
  kWrittenWhileRead,  // a count changed: another process is writing
  kNotCompared,       // a read failed; what is missing is not known
  kUnexpected,        // documents the old database does not imply are there
  kComplete,          // nothing is missing any more
  kStillMissing,      // inserts failed, or their outcome is unknown
};

struct ResumeFindings {
  // Set once the comparison is done. Its missing documents are not kept:
  // they are what the resume inserts.
  bool compared = false;
  VerificationFindings comparison;
  ResumeOutcome outcome = ResumeOutcome::kNone;
  // Of the documents to insert, those not written when it ended.
  size_t still_missing = 0;
  size_t unknown_outcome = 0;

  // Per collection and in all: the expected documents without a match,
  // and the documents found that match none.
  static size_t ToInsert(const VerifiedCollection& collection) {
    return collection.expected - collection.matching;
  }
  static size_t Unexpected(const VerifiedCollection& collection) {
    return collection.found - collection.matching;
  }
  size_t to_insert() const {
    size_t count = 0;
    for (const VerifiedCollection& c : comparison.collections) {
      count += ToInsert(c);
    }
    return count;
  }
  size_t unexpected() const {
    size_t count = 0;
    for (const VerifiedCollection& c : comparison.collections) {
      count += Unexpected(c);
    }
    return count;
  }
};

#endif  // CREDIT_MIGRATE_OPERATOR_RESUME_FINDINGS_H_
