#include "verify/database_comparison.h"

#include <algorithm>
#include <string>
#include <vector>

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
  // `counts`, when given, counts the documents read.
  FoundDocuments(DocumentComparison* comparison, RunTally* tally,
                 ReadTally* counts)
      : comparison_(comparison), tally_(tally), counts_(counts) {}
  void Accept(const bson_t& document) override {
    comparison_->Find(document);
    if (counts_ != nullptr) counts_->documents++;
    tally_->AdvancePhase();
  }

 private:
  DocumentComparison* comparison_;
  RunTally* tally_;
  ReadTally* counts_;
};

void NoteFailedRead(const std::string& collection, const Status& read,
                    RunTally* tally) {
  LogJoined(JoinLogOperands("Failed to read " + collection + ", error:", read));
  ReadTally& counts = tally->Read(collection);
  counts.failed = true;
  counts.failure = read.message();
}

// Reads the collection into its comparison; a failure is logged as a run's
// failed read is, and the documents read before it stand.
Status ReadFound(const Collection& collection, DocumentComparison* comparison,
                 RunTally* tally) {
  tally->BeginPhase("reading " + collection.name, 0);
  FoundDocuments sink(comparison, tally, &tally->Read(collection.name));
  Status read = ReadAllDocuments(collection, &sink);
  if (!read.ok()) NoteFailedRead(collection.name, read, tally);
  return read;
}

// Reads `comparison`'s collection again; a read that fails now, having
// not failed before, gets its line, and leaves the comparison incomplete
// as any failed read does.
void ReadFoundAgain(DocumentComparison* comparison, RunTally* tally,
                    std::vector<Status>* reads) {
  const size_t index = static_cast<size_t>(std::find(kNewCollections.begin(),
                                                     kNewCollections.end(),
                                                     comparison->collection()) -
                                           kNewCollections.begin());
  FoundDocuments sink(comparison, tally, nullptr);
  Status read = ReadAllDocuments(
      OpenCollection(NewDatabase, comparison->collection()), &sink);
  if (!read.ok() && (*reads)[index].ok()) {
    NoteFailedRead(comparison->collection(), read, tally);
    (*reads)[index] = read;
  }
}

// The reads after the first, of the comparisons whose buckets differ
// (verify/document_comparison.h): each collection, the old collections
// through the migrations, and each collection once more where found
// documents are left unmatched. What the
// first reads logged and counted stands.
void ReadAgain(const std::vector<DocumentComparison*>& differing,
               RunTally* tally, std::vector<Status>* reads) {
  tally->BeginPhase("naming the differences", 0);
  for (DocumentComparison* comparison : differing) {
    comparison->BeginDigestRead();
    ReadFoundAgain(comparison, tally, reads);
    comparison->BeginNamingRead();
  }
  {
    RunTally again;
    again.KeepFailures();
    again.SilenceReadLines();
    ExpectedDocuments expected(&again, differing);
    MigrateKeys(expected);
    MigrateOrders(expected);
    for (const std::string& name : kOldCollections) {
      const ReadTally* now = again.FindRead(name);
      const ReadTally* before = tally->FindRead(name);
      if (now != nullptr && now->failed &&
          (before == nullptr || !before->failed)) {
        NoteFailedRead(name, Status::Failure(now->failure), tally);
      }
    }
  }
  // Every comparison gives back what it no longer needs before any of
  // the collections is read once more, and each its digests when read.
  for (DocumentComparison* comparison : differing) comparison->EndNamingRead();
  tally->BeginPhase("naming the differences", 0);
  for (DocumentComparison* comparison : differing) {
    if (!comparison->NeedsUnexpectedRead()) continue;
    comparison->BeginUnexpectedRead();
    ReadFoundAgain(comparison, tally, reads);
    comparison->EndUnexpectedRead();
  }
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
    // A resume into a collection that held nothing inserts every document
    // expected of it: kept at once, the old collections need no second read.
    if (figures_only) {
      for (size_t index = 0; index < comparisons_.size(); index++) {
        if (index < before.documents.size() && before.documents[index] == 0) {
          comparisons_[index].ExpectNothingFound();
        }
      }
    }
    MigrateKeys(expected);
    MigrateOrders(expected);
  }
  std::vector<Status> reads;
  std::vector<DocumentComparison*> differing;
  for (DocumentComparison& comparison : comparisons_) {
    reads.push_back(
        ReadFound(OpenCollection(NewDatabase, comparison.collection()),
                  &comparison, tally_));
    // A read that failed before its first document leaves nothing to name:
    // its expected documents are all not checked.
    const bool nothing_read =
        !reads.back().ok() &&
        tally_->Read(comparison.collection()).documents == 0;
    if (comparison.SettleFirstReads() && !nothing_read) {
      differing.push_back(&comparison);
    }
  }
  // Only what differs is read again, and only its documents are kept.
  if (!differing.empty()) ReadAgain(differing, tally_, &reads);
  for (size_t index = 0; index < comparisons_.size(); index++) {
    const Status& read = reads[index];
    VerifiedCollection result = figures_only ? comparisons_[index].Figures()
                                             : comparisons_[index].Result();
    if (!read.ok()) {
      result.read_failed = true;
      result.read_failure = read.message();
      // What was not read cannot be called missing.
      const size_t accounted = result.matching + result.changed.size();
      result.not_checked =
          result.expected > accounted ? result.expected - accounted : 0;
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
