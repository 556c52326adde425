// What a resume (--resume) found before it wrote anything, and how it came
// out: the comparison's figures per new collection, the unexpected
// documents that make it refuse, and what it inserted. Filled by the
// resume, read by its log lines, its report section and its closing
// summary.
#ifndef CREDIT_MIGRATE_OPERATOR_RESUME_FINDINGS_H_
#define CREDIT_MIGRATE_OPERATOR_RESUME_FINDINGS_H_

#include <cstddef>
#include <string>
#include <vector>

#include "operator/verification_findings.h"

// How a resume came out, once it has.
enum class ResumeOutcome {
  kNone,              // not yet: comparing or inserting (or stopped there)
  kChecksFailed,      // a check of the databases failed; nothing was compared
  kWrittenWhileRead,  // a count changed: another process is writing
  kNotCompared,       // a read failed; what is missing is not known
  kUnexpected,        // documents the old database does not imply are there
  kComplete,          // nothing is missing any more
  kStillMissing,      // inserts failed, or their outcome is unknown, or
                      // owed documents were not built again
  kReadFailed,        // a read of an old collection failed while inserting
};

struct ResumeFindings {
  // Set once the comparison is done. Its missing documents are not kept:
  // they are what the resume inserts.
  bool compared = false;
  VerificationFindings comparison;
  // Per collection, in comparison.collections' order: false while what is
  // expected of it is not known. It held nothing when counted, so the
  // comparison did not read the old collection that implies it: every
  // document expected of it is to insert, and its "expected" is filled in
  // once the inserts have read that old collection.
  std::vector<bool> expected_known;
  ResumeOutcome outcome = ResumeOutcome::kNone;
  // Of the documents to insert, those not written when it ended: failed,
  // of unknown outcome, or owed and not built again from the old
  // collections (which changed since the comparison).
  size_t still_missing = 0;
  size_t unknown_outcome = 0;
  size_t not_built_again = 0;
  // The old collection whose read failed while inserting.
  std::string failed_read;

  bool known(size_t index) const {
    return index >= expected_known.size() || expected_known[index];
  }
  bool all_known() const {
    for (size_t i = 0; i < comparison.collections.size(); i++) {
      if (!known(i)) return false;
    }
    return true;
  }

  // Per collection and in all: the expected documents without a match
  // (of the collections whose expected documents are known), and the
  // documents found that match none.
  static size_t ToInsert(const VerifiedCollection& collection) {
    return collection.expected - collection.matching;
  }
  static size_t Unexpected(const VerifiedCollection& collection) {
    return collection.found - collection.matching;
  }
  size_t to_insert() const {
    size_t count = 0;
    for (size_t i = 0; i < comparison.collections.size(); i++) {
      if (known(i)) count += ToInsert(comparison.collections[i]);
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
  // Whether anything is to insert: known, or every document of a
  // collection not yet counted.
  bool anything_to_insert() const { return to_insert() > 0 || !all_known(); }
};

#endif  // CREDIT_MIGRATE_OPERATOR_RESUME_FINDINGS_H_
