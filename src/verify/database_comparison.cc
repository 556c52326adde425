#include "verify/database_comparison.h"

#include "base/collection_names.h"
#include "base/log.h"
#include "migrate/keys.h"
#include "migrate/orders.h"
#include "store/collection.h"
#include "store/database.h"
#include "verify/expected_documents.h"
#include "verify/target_census.h"

namespace {

class FoundDocuments final : public DocumentSink {
 public:
  FoundDocuments(DocumentComparison* comparison, RunTally* tally)
      : comparison_(comparison),
        tally_(tally),
        counts_(&tally->Read(comparison->collection())) {}
  void Accept(const bson_t& document) override {
    comparison_->Find(document);
    counts_->documents++;
    tally_->AdvancePhase();
  }

 private:
  DocumentComparison* comparison_;
  RunTally* tally_;
  ReadTally* counts_;
};

// Reads the collection into its comparison; a failure is logged as a run's
// failed read is, and the documents read before it stand.
Status ReadFound(const Collection& collection, DocumentComparison* comparison,
                 RunTally* tally) {
  tally->BeginPhase("reading " + collection.name, 0);
  FoundDocuments sink(comparison, tally);
  Status read = ReadAllDocuments(collection, &sink);
  if (!read.ok()) {
    LogJoined(JoinLogOperands("Failed to read " + collection.name + ", error:",
                              read));
    ReadTally& counts = tally->Read(collection.name);
    counts.failed = true;
    counts.failure = read.message();
  }
  return read;
}

// Logs each count that failed; true when none did.
bool Counted(const TargetCensus& census) {
  for (const std::string& line : census.failures) LogJoined(line);
  return census.failures.empty();
}

}  // namespace

bool AnyReadFailed(const RunTally& tally,
                   const VerificationFindings& findings) {
  for (const std::string& name : kOldCollections) {
    const ReadTally* read = tally.FindRead(name);
    if (read != nullptr && read->failed) return true;
  }
  for (const VerifiedCollection& collection : findings.collections) {
    if (collection.read_failed) return true;
  }
  return false;
}

DatabaseComparison::DatabaseComparison(RunTally* tally) : tally_(tally) {
  tally_->KeepFailures();
  for (const std::string& name : kNewCollections) {
    comparisons_.emplace_back(name);
  }
}

void DatabaseComparison::Compare(VerificationFindings* findings,
                                 RunOrder* run_order, bool figures_only) {
  // Before anything is read: a run still writing shows however long the
  // reads take.
  const TargetCensus before = TakeTargetCensus();
  bool incomplete = !Counted(before);
  {
    std::vector<DocumentComparison*> pointers;
    for (DocumentComparison& comparison : comparisons_) {
      pointers.push_back(&comparison);
    }
    ExpectedDocuments expected(tally_, pointers);
    if (run_order != nullptr) expected.KeepRunOrder(run_order);
    MigrateKeys(expected);
    MigrateOrders(expected);
  }
  for (DocumentComparison& comparison : comparisons_) {
    Status read =
        ReadFound(OpenCollection(NewDatabase, comparison.collection()),
                  &comparison, tally_);
    VerifiedCollection result =
        figures_only ? comparison.Figures() : comparison.Result();
    if (!read.ok()) {
      result.read_failed = true;
      result.read_failure = read.message();
      // What was not read cannot be called missing.
      result.not_checked = result.missing.size();
      result.missing.clear();
    }
    findings->collections.push_back(std::move(result));
  }
  incomplete |= AnyReadFailed(*tally_, *findings);

  const TargetCensus after = TakeTargetCensus();
  incomplete |= !Counted(after);
  findings->written_while_read = CensusChanges(before, after);
  if (!findings->written_while_read.empty()) incomplete = true;
  findings->incomplete = incomplete;
}
