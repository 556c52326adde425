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
#include "verify/first_reads_alongside.h"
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

// Whether any of `comparisons` takes its expected documents from the old
// collection `old`.
bool Implies(const std::vector<DocumentComparison*>& comparisons,
             const std::string& old) {
  for (const DocumentComparison* comparison : comparisons) {
    if (OldCollectionImplying(comparison->collection()) == old) return true;
  }
  return false;
}

// The reads after the first, of the comparisons whose buckets differ
// (verify/document_comparison.h): each collection, the old collections
// through the migrations, and each collection once more where found
// documents are left unmatched; with `only_implied`, only the old
// collections that imply those that differ. What the first reads logged
// and counted stands.
void ReadAgain(const std::vector<DocumentComparison*>& differing,
               bool only_implied, RunTally* tally, std::vector<Status>* reads) {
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
    if (!only_implied || Implies(differing, "keys")) MigrateKeys(expected);
    if (!only_implied || Implies(differing, "orders")) MigrateOrders(expected);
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
  std::vector<DocumentComparison*> unmatched;
  for (DocumentComparison* comparison : differing) {
    if (comparison->EndNamingRead()) unmatched.push_back(comparison);
  }
  tally->BeginPhase("naming the differences", 0);
  for (DocumentComparison* comparison : unmatched) {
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

const std::string& OldCollectionImplying(const std::string& new_collection) {
  return new_collection == "Keys" ? kOldCollections[0] : kOldCollections[1];
}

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
                                 ComparisonPurpose purpose) {
  const bool resume = purpose == ComparisonPurpose::kResume;
  // Before the new collections are read: a run still writing shows
  // however long the reads take. A verification counts beside the old
  // collections' reads where the pool has room; a resume needs the counts
  // first, to know which old collections to read.
  std::vector<Client*> census_lanes;
  if (!resume) census_lanes = CountingLanes();
  TargetCensus before;
  bool incomplete = false;
  if (census_lanes.empty()) {
    before = TakeTargetCensus();
    incomplete = !Counted(before);
  }
  std::vector<DocumentComparison*> reading;
  for (size_t index = 0; index < comparisons_.size(); index++) {
    DocumentComparison& comparison = comparisons_[index];
    if (resume) {
      // An old collection all of whose new ones held nothing owes each of
      // them every document it implies: a resume's insert pass reads it,
      // and this comparison need not.
      const std::string& old = OldCollectionImplying(comparison.collection());
      bool all_empty = true;
      for (size_t other = 0; other < comparisons_.size(); other++) {
        if (OldCollectionImplying(comparisons_[other].collection()) == old &&
            (other >= before.documents.size() ||
             before.documents[other] != 0)) {
          all_empty = false;
        }
      }
      comparison.Owe(/*expected_read=*/!all_empty);
    }
    if (comparison.expected_read()) reading.push_back(&comparison);
  }
  // The new collections' first reads go beside the old collections'
  // where the pool has room; their counts and lines come after, in place.
  FirstReadsAlongside alongside(&comparisons_, census_lanes);
  {
    ExpectedDocuments expected(tally_, reading);
    if (Implies(reading, "keys")) MigrateKeys(expected);
    if (Implies(reading, "orders")) MigrateOrders(expected);
  }
  std::vector<Status> reads;
  if (alongside.started()) {
    alongside.Finish(tally_, &reads);
    if (!census_lanes.empty()) {
      before = alongside.census();
      incomplete = !Counted(before);
    }
  }
  std::vector<DocumentComparison*> differing;
  for (size_t index = 0; index < comparisons_.size(); index++) {
    DocumentComparison& comparison = comparisons_[index];
    if (!alongside.started()) {
      reads.push_back(
          ReadFound(OpenCollection(NewDatabase, comparison.collection()),
                    &comparison, tally_));
    } else if (!reads[index].ok()) {
      NoteFailedRead(comparison.collection(), reads[index], tally_);
    }
    // A read that failed before its first document leaves nothing to name:
    // its expected documents are all not checked.
    const bool nothing_read =
        !reads[index].ok() &&
        tally_->Read(comparison.collection()).documents == 0;
    if (comparison.SettleFirstReads() && !nothing_read) {
      differing.push_back(&comparison);
    }
  }
  // Only what differs is read again, and only its documents are kept.
  if (!differing.empty()) ReadAgain(differing, resume, tally_, &reads);
  for (size_t index = 0; index < comparisons_.size(); index++) {
    const Status& read = reads[index];
    VerifiedCollection result =
        resume ? comparisons_[index].Figures() : comparisons_[index].Result();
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
  // A collection counted empty, whose old collection was not read for it,
  // that held documents when read: written to in between, whatever the
  // second count says.
  for (size_t index = 0; index < comparisons_.size(); index++) {
    const VerifiedCollection& result = findings->collections[index];
    const bool told = std::any_of(findings->written_while_read.begin(),
                                  findings->written_while_read.end(),
                                  [&](const CountChange& c) {
                                    return c.collection == result.collection;
                                  });
    if (!comparisons_[index].expected_read() && result.found > 0 && !told) {
      findings->written_while_read.push_back(CountChange{
          result.collection, 0, static_cast<int64_t>(result.found)});
    }
  }
  if (!findings->written_while_read.empty()) incomplete = true;
  findings->incomplete = incomplete;
}
