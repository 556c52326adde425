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

#include <cstdint>
#include <string_view>
#include <vector>

#include "migrate/record_writer.h"
#include "verify/document_comparison.h"

// The order in which a run hands its records over, across collections
// (customers among orders): the index of each record's comparison, in two
// bits (there are four), so that keeping it costs next to nothing; and per
// comparison the failure label its records came with.
class RunOrder {
 public:
  static constexpr size_t kMaxComparisons = 4;

  void Append(size_t comparison, std::string_view failure_label) {
    if (size_ % 4 == 0) packed_.push_back(0);
    packed_.back() |= static_cast<uint8_t>(comparison << (size_ % 4 * 2));
    size_++;
    if (failure_labels_.size() <= comparison) {
      failure_labels_.resize(comparison + 1);
    }
    failure_labels_[comparison] = failure_label;
  }
  size_t size() const { return size_; }
  // The comparison of the record handed over `position`th.
  size_t At(size_t position) const {
    return packed_[position / 4] >> (position % 4 * 2) & 3;
  }
  std::string_view FailureLabel(size_t comparison) const {
    return comparison < failure_labels_.size() ? failure_labels_[comparison]
                                               : std::string_view();
  }

 private:
  std::vector<uint8_t> packed_;
  size_t size_ = 0;
  std::vector<std::string_view> failure_labels_;
};

class ExpectedDocuments final : public RecordWriter {
 public:
  // `comparisons` stay owned by the caller, at most
  // RunOrder::kMaxComparisons of them; a record of a collection none of
  // them names is dropped.
  ExpectedDocuments(RunTally* tally,
                    std::vector<DocumentComparison*> comparisons)
      : RecordWriter(tally), comparisons_(std::move(comparisons)) {}

  // Ends one migration's records: its phases show again.
  void Flush() override;

  // From now on each record is also noted in `order` (RunOrder).
  void KeepRunOrder(RunOrder* order) { run_order_ = order; }

 private:
  void Take(const Collection& collection, BsonDocument document,
            std::string_view failure_label, RecordTrace trace) override;
  void Note(std::string joined,
            std::unique_ptr<FailureRecord> failure) override;
  void NoteOpening(std::string joined) override;
  void TakePhase();

  std::vector<DocumentComparison*> comparisons_;
  RunOrder* run_order_ = nullptr;
};

#endif  // CREDIT_MIGRATE_VERIFY_EXPECTED_DOCUMENTS_H_
