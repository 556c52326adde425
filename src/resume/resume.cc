#include "resume/resume.h"

#include <string>

#include "base/collection_names.h"
#include "base/log.h"
#include "migrate/keys.h"
#include "migrate/orders.h"
#include "migrate/target_checks.h"
#include "operator/resume_report.h"
#include "resume/owed_writer.h"
#include "store/database.h"

namespace {

void LogLines(const std::vector<std::string>& lines) {
  for (const std::string& line : lines) LogJoined(line);
}

bool ReadFailed(const VerificationFindings& comparison) {
  // Counts that changed make it incomplete too; those are told apart.
  return comparison.incomplete && comparison.written_while_read.empty();
}

// Whether any collection that `old` implies is owed something.
bool Owes(const std::vector<OwedCollection>& owed, const std::string& old) {
  for (const OwedCollection& each : owed) {
    if (OldCollectionImplying(each.collection) == old && !each.owed.nothing()) {
      return true;
    }
  }
  return false;
}

// Before `old` is read again: the counts of its read by the comparison, and
// of what the migrations counted from it, start over, so that those of
// the read that inserts are the ones that stand; its decoding failures
// were logged by the comparison's read and are not logged again.
void CountAfresh(RunTally* tally, const std::string& old) {
  if (tally->FindRead(old) == nullptr) return;
  tally->CountReadAgain(old);
  if (old == "keys") {
    tally->keys_too_short = 0;
  } else {
    tally->ClearOrderStates();
    tally->bank_records = 0;
    tally->bank_credits = 0;
    tally->bank_out_of_range = 0;
  }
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
  comparison_.Compare(&compared, ComparisonPurpose::kResume);
  for (const DocumentComparison& comparison : comparison_.comparisons()) {
    findings_->expected_known.push_back(comparison.expected_read());
  }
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
  } else if (!findings_->anything_to_insert()) {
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
  std::vector<OwedCollection> owed;
  for (DocumentComparison& comparison : comparison_.comparisons()) {
    owed.push_back(
        OwedCollection{comparison.collection(), comparison.TakeOwed()});
  }
  // The phase is the resume's, whatever the migrations begin: its total
  // where every collection's is known.
  tally_->BeginPhase("inserting missing documents",
                     findings_->all_known() ? findings_->to_insert() : 0);
  tally_->HoldPhase(true);
  OwedWriter pass(tally_, &owed, &writer);
  std::vector<std::string> first_read;
  for (const std::string& old : kOldCollections) {
    if (!Owes(owed, old)) continue;
    if (tally_->FindRead(old) == nullptr) first_read.push_back(old);
    CountAfresh(tally_, old);
    if (old == "keys") {
      MigrateKeys(pass);
    } else {
      MigrateOrders(pass);
    }
    const ReadTally& read = tally_->Read(old);
    if (read.failed && findings_->failed_read.empty()) {
      findings_->failed_read = old;
    }
    // What a collection not counted before is owed is now known: every
    // document built again.
    for (size_t i = 0; i < owed.size(); i++) {
      if (OldCollectionImplying(owed[i].collection) != old ||
          findings_->known(i) || read.failed) {
        continue;
      }
      findings_->comparison.collections[i].expected = owed[i].owed.built();
      findings_->expected_known[i] = true;
    }
  }
  tally_->HoldPhase(false);
  if (findings_->all_known()) {
    // Its total, known now where it was not: what was to insert, out of
    // which those handed on are done.
    size_t handed = 0;
    for (const OwedCollection& each : owed) handed += each.owed.taken();
    tally_->BeginPhase("inserting missing documents", findings_->to_insert());
    tally_->AdvanceOwnPhase(handed);
  }
  writer.Flush();
  // An old collection the comparison did not read has had its only read
  // now, and its decoding failures their lines: their sum follows them.
  LogLines(ComposeResumeUndecodableLines(*tally_, first_read));

  // A document of unknown outcome may be stored, and may not: it is not
  // known to be there, so it counts among those still missing; so does
  // one owed that was not built again.
  size_t failed = 0;
  size_t unknown = 0;
  for (const WriteTally& write : tally_->writes()) {
    failed += write.failed;
    unknown += write.unknown;
  }
  size_t not_met = 0;
  for (const OwedCollection& each : owed) not_met += each.owed.NotMet();
  findings_->not_built_again = not_met;
  findings_->still_missing = failed + unknown + not_met;
  findings_->unknown_outcome = unknown;
  int exit_status = findings_->still_missing == 0 ? 0 : 1;
  if (!findings_->failed_read.empty()) {
    findings_->outcome = ResumeOutcome::kReadFailed;
    exit_status = 3;
  } else {
    findings_->outcome = findings_->still_missing == 0
                             ? ResumeOutcome::kComplete
                             : ResumeOutcome::kStillMissing;
  }
  LogLines(ComposeResumeOutcomeLines(*findings_));
  return exit_status;
}
