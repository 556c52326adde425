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
// not failed before, gets its line, and leaves the verdict incomplete as
// any failed read does.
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
// documents are left unmatched. What the first reads logged and counted
// stands.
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
  tally->BeginPhase("naming the differences", 0);
  for (DocumentComparison* comparison : differing) {
    if (!comparison->NeedsUnexpectedRead()) continue;
    comparison->BeginUnexpectedRead();
    ReadFoundAgain(comparison, tally, reads);
  }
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
  std::vector<Status> reads;
  std::vector<DocumentComparison*> differing;
  for (DocumentComparison& comparison : comparisons) {
    reads.push_back(
        ReadFound(OpenCollection(NewDatabase, comparison.collection()),
                  &comparison, tally));
    // A read that failed before its first document leaves nothing to name:
    // its expected documents are all not checked.
    const bool nothing_read =
        !reads.back().ok() &&
        tally->Read(comparison.collection()).documents == 0;
    if (comparison.NeedsSecondReads() && !nothing_read) {
      differing.push_back(&comparison);
    }
  }
  // Only what differs is read again, and only its documents are kept.
  if (!differing.empty()) ReadAgain(differing, tally, &reads);
  for (size_t index = 0; index < comparisons.size(); index++) {
    const Status& read = reads[index];
    VerifiedCollection result = comparisons[index].Result();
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
  findings->incomplete = AnyReadFailed(*tally, *findings);
  NoteAbsentCollections(findings);

  for (const std::string& line : ComposeVerificationLines(*findings, *tally)) {
    LogJoined(line);
  }
  return findings->exit_status();
}
