// The comparison that a verification (--verify) and a resume (--resume)
// both make: the new collections counted (verify/target_census.h); the old
// "keys" and "orders" read as a run reads them (its decoding failures
// logged alike) and the migrations' records collected as the expected
// documents (verify/expected_documents.h); "Keys", "Order", "Customer" and
// "Bank" read whole, with the connection's read preference and read
// concern, each into its comparison (verify/document_comparison.h); where
// a comparison's digest buckets differ, its collection and the old ones
// read again to name the differences (their decoding failures not logged
// twice); and the new collections counted again. Reads only: nothing is
// written or created on either database. Each read or count that fails is
// logged as its own line, once.
#ifndef CREDIT_MIGRATE_VERIFY_DATABASE_COMPARISON_H_
#define CREDIT_MIGRATE_VERIFY_DATABASE_COMPARISON_H_

#include <cstdint>
#include <deque>
#include <string>
#include <vector>

#include "base/run_tally.h"
#include "operator/verification_findings.h"
#include "verify/document_comparison.h"
#include "verify/expected_documents.h"

enum class ComparisonPurpose { kVerify, kResume };

// The old collection whose documents imply those of `new_collection`:
// "keys" for "Keys", "orders" for the others.
const std::string& OldCollectionImplying(const std::string& new_collection);

// Whether a comparison is incomplete for a failed read: a read of an old
// collection (as `tally` counts it) or of a new one (in `findings`) failed,
// so what was not read can neither match nor differ.
bool AnyReadFailed(const RunTally& tally, const VerificationFindings& findings);

class DatabaseComparison {
 public:
  // The tally keeps failures from here on: that is where the old
  // documents' _ids reach the comparison.
  explicit DatabaseComparison(RunTally* tally);
  DatabaseComparison(const DatabaseComparison&) = delete;
  DatabaseComparison& operator=(const DatabaseComparison&) = delete;

  // Compares, and fills `findings` with each collection's figures and
  // differences, in kNewCollections' order. It is incomplete when a read
  // or a count failed, or a count changed (written_while_read). For a
  // resume, each collection's findings are DocumentComparison::Figures():
  // no missing document is named, and each comparison keeps what it owes
  // (DocumentComparison::TakeOwed); an old collection whose new
  // collections were all counted empty is not read, and a collection
  // whose old collection was not read, found holding documents, counts as
  // written while read.
  void Compare(VerificationFindings* findings,
               ComparisonPurpose purpose = ComparisonPurpose::kVerify);

  // The comparisons, in kNewCollections' order.
  std::deque<DocumentComparison>& comparisons() { return comparisons_; }

 private:
  RunTally* const tally_;
  std::deque<DocumentComparison> comparisons_;
};

#endif  // CREDIT_MIGRATE_VERIFY_DATABASE_COMPARISON_H_
