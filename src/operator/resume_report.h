// How a resume (--resume) tells what it found and did: its log lines (the
// checks are the dry run's, operator/dry_run_report.h), the "resume"
// section of its run report, and its closing summary on a terminal. The
// unexpected documents that make it refuse are named as a verification
// names them: at most kDifferencesLogged per collection in the log, every
// one in the report.
#ifndef CREDIT_MIGRATE_OPERATOR_RESUME_REPORT_H_
#define CREDIT_MIGRATE_OPERATOR_RESUME_REPORT_H_

#include <bson/bson.h>

#include <string>
#include <vector>

#include "base/run_tally.h"
#include "operator/resume_findings.h"

// The figures per collection before anything is written ("Resume: Keys:
// 600 expected, 120 present, 480 to insert"; "Resume: Order: 0 present,
// every document expected of it to insert" where that is not known yet),
// then the old documents that could not be decoded and imply nothing.
std::vector<std::string> ComposeResumeFigureLines(
    const ResumeFindings& findings, const RunTally& tally);

// "Resume: keys: 3 documents could not be decoded and imply nothing", for
// those of `old_collections` that had any.
std::vector<std::string> ComposeResumeUndecodableLines(
    const RunTally& tally, const std::vector<std::string>& old_collections);

// "Resume: inserting 480 missing documents", "Resume: inserting 480
// missing documents and every document expected of Order, Customer and
// Bank".
std::string ComposeResumeInsertingLine(const ResumeFindings& findings);

// The lines of its outcome: for a refusal, what it found and why it
// cannot go on; otherwise the closing line. None for failed checks, whose
// own lines say so.
std::vector<std::string> ComposeResumeOutcomeLines(
    const ResumeFindings& findings);

// Appends the "resume" section to a run report under construction.
void AppendResumeSection(bson_t* report, const ResumeFindings& findings);

// The closing summary, each line ending in a line feed; `report_path` is
// empty when there is no report.
std::string ComposeResumeSummary(const ResumeFindings& findings,
                                 const RunTally& tally, int exit_status,
                                 double elapsed_seconds,
                                 const std::string& report_path = "");

#endif  // CREDIT_MIGRATE_OPERATOR_RESUME_REPORT_H_
