// ExpectedDocuments is the writer a verification hands to the migrations:
// each record is stamped and encoded exactly as a run would send it, and
// becomes an expected document of its collection's comparison instead of
// an insert. The migrations' own lines ("Migrating", "Refunding", a bank
// sum out of range) are not logged: a verification has lines of its own,
// and what a run would not write is expected of no collection. While the
// migrations build their records, the status line shows one phase of the
// verification's own instead of theirs.
//
// The tally must keep failures: that is where the old documents' _ids
// reach the writer.
#ifndef CREDIT_MIGRATE_VERIFY_EXPECTED_DOCUMENTS_H_
#define CREDIT_MIGRATE_VERIFY_EXPECTED_DOCUMENTS_H_

#include <string_view>
#include <vector>

#include "migrate/record_writer.h"
#include "verify/document_comparison.h"

class ExpectedDocuments final : public RecordWriter {
 public:
  // `comparisons` stay owned by the caller; a record of a collection none
  // of them names is dropped.
  ExpectedDocuments(RunTally* tally,
                    std::vector<DocumentComparison*> comparisons)
      : RecordWriter(tally), comparisons_(std::move(comparisons)) {}

  // Ends one migration's records: its phases show again.
  void Flush() override;

 private:
  void Take(const Collection& collection, BsonDocument document,
            std::string_view failure_label, RecordTrace trace) override;
  void Note(std::string joined,
            std::unique_ptr<FailureRecord> failure) override;
  void NoteOpening(std::string joined) override;
  void TakePhase();

  std::vector<DocumentComparison*> comparisons_;
};

#endif  // CREDIT_MIGRATE_VERIFY_EXPECTED_DOCUMENTS_H_
