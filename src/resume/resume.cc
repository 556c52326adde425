#include "resume/resume.h"

#include <string>

#include "base/instant.h"
#include "base/log.h"
#include "migrate/target_checks.h"
#include "operator/resume_report.h"
#include "store/database.h"
#include "verify/canonical_document.h"

namespace {

void LogLines(const std::vector<std::string>& lines) {
  for (const std::string& line : lines) LogJoined(line);
}

bool ReadFailed(const VerificationFindings& comparison) {
  // Counts that changed make it incomplete too; those are told apart.
  return comparison.incomplete && comparison.written_while_read.empty();
}

}  // namespace

Resume::Resume(RunTally* tally, ResumeFindings* findings)
    : tally_(tally), findings_(findings), comparison_(tally) {}

bool Resume::Compare(int* exit_status, RunEnd* end) {
  *exit_status = 2;
  *end = RunEnd::kResumeRefused;
  if (!PassResumeChecks(tally_)) {
    findings_->outcome = ResumeOutcome::kChecksFailed;
    return false;
  }
  VerificationFindings& compared = findings_->comparison;
  // What is missing is what the resume inserts, not a list to keep.
  comparison_.Compare(&compared, &run_order_, /*figures_only=*/true);
  findings_->compared = true;
  LogLines(ComposeResumeFigureLines(*findings_, *tally_));

  if (!compared.written_while_read.empty()) {
    findings_->outcome = ResumeOutcome::kWrittenWhileRead;
  } else if (ReadFailed(compared)) {
    findings_->outcome = ResumeOutcome::kNotCompared;
    *exit_status = 3;
    *end = RunEnd::kResume;
  } else if (findings_->unexpected() > 0) {
    findings_->outcome = ResumeOutcome::kUnexpected;
  } else if (findings_->to_insert() == 0) {
    findings_->outcome = ResumeOutcome::kComplete;
    *exit_status = 0;
    *end = RunEnd::kResume;
  } else {
    LogJoined(ComposeResumeInsertingLine(*findings_));
    return true;
  }
  LogLines(ComposeResumeOutcomeLines(*findings_));
  return false;
}

int Resume::InsertMissing(RecordWriter& writer) {
  std::deque<DocumentComparison>& comparisons = comparison_.comparisons();
  std::vector<DocumentComparison::Owed> owed;
  std::vector<Collection> collections;
  for (const DocumentComparison& comparison : comparisons) {
    owed.push_back(comparison.OwedDocuments());
    collections.push_back(OpenCollection(NewDatabase, comparison.collection()));
  }
  tally_->BeginPhase("inserting missing documents", findings_->to_insert());
  size_t not_built = 0;
  std::string_view form;
  ExpectedSource source;
  for (size_t position = 0; position < run_order_.size(); position++) {
    const size_t index = run_order_.At(position);
    if (!owed[index].Next(&form, &source)) continue;
    // Stamped as a run stamps a record it builds: two readings, in order.
    const Instant created = NowInstant();
    const Instant updated = NowInstant();
    BsonDocument document = StampedForm(form, created, updated);
    if (!document) {
      // The migrations built it: a form that cannot be walked again is a
      // fault of this program, told rather than sent.
      writer.LogFailure(collections[index], source.discord_id,
                        run_order_.FailureLabel(index),
                        "the document cannot be built again");
      not_built++;
      continue;
    }
    writer.InsertEncoded(collections[index], document,
                         run_order_.FailureLabel(index),
                         RecordOrigin{source.old_collection, source.old_id,
                                      source.discord_id, source.credits});
    tally_->AdvancePhase();
  }
  writer.Flush();

  // A document of unknown outcome may be stored, and may not: it is not
  // known to be there, so it counts among those still missing.
  size_t failed = 0;
  size_t unknown = 0;
  for (const WriteTally& write : tally_->writes()) {
    failed += write.failed;
    unknown += write.unknown;
  }
  findings_->still_missing = failed + unknown + not_built;
  findings_->unknown_outcome = unknown;
  findings_->outcome = findings_->still_missing == 0
                           ? ResumeOutcome::kComplete
                           : ResumeOutcome::kStillMissing;
  LogLines(ComposeResumeOutcomeLines(*findings_));
  return findings_->still_missing == 0 ? 0 : 1;
}
