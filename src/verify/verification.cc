#include "verify/verification.h"

#include <algorithm>
#include <deque>
#include <vector>

#include "base/collection_names.h"
#include "base/log.h"
#include "migrate/keys.h"
#include "migrate/orders.h"
#include "operator/verification_report.h"
#include "store/collection.h"
#include "store/collection_census.h"
#include "store/database.h"
#include "verify/expected_documents.h"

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

// A collection read whole and empty may not exist at all: one listing of
// the new database tells, for those only; a listing that fails tells
// nothing, and the figures stand as read.
void NoteAbsentCollections(VerificationFindings* findings) {
  std::vector<std::string> empty;
  for (const VerifiedCollection& collection : findings->collections) {
    if (collection.found == 0 && !collection.read_failed) {
      empty.push_back(collection.collection);
    }
  }
  std::vector<std::string> present;
  if (empty.empty() ||
      !ExistingCollections(*NewDatabase, empty, &present).ok()) {
    return;
  }
  for (VerifiedCollection& collection : findings->collections) {
    collection.exists = collection.found > 0 || collection.read_failed ||
                        std::find(present.begin(), present.end(),
                                  collection.collection) != present.end();
  }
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

int RunVerification(RunTally* tally, VerificationFindings* findings) {
  // The old documents' _ids name what is missing.
  tally->KeepFailures();
  std::deque<DocumentComparison> comparisons;
  std::vector<DocumentComparison*> pointers;
  for (const std::string& name : kNewCollections) {
    pointers.push_back(&comparisons.emplace_back(name));
  }
  {
    ExpectedDocuments expected(tally, pointers);
    MigrateKeys(expected);
    MigrateOrders(expected);
  }
  for (DocumentComparison& comparison : comparisons) {
    Status read =
        ReadFound(OpenCollection(NewDatabase, comparison.collection()),
                  &comparison, tally);
    VerifiedCollection result = comparison.Result();
    if (!read.ok()) {
      result.read_failed = true;
      result.read_failure = read.message();
      // What was not read cannot be called missing.
      result.not_checked = result.missing.size();
      result.missing.clear();
    }
    findings->collections.push_back(std::move(result));
  }
  findings->incomplete = AnyReadFailed(*tally, *findings);
  NoteAbsentCollections(findings);

  for (const std::string& line : ComposeVerificationLines(*findings, *tally)) {
    LogJoined(line);
  }
  return findings->exit_status();
}
