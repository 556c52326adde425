// How a verification (--verify) tells what it found: its log lines (the
// figures per collection, the differences named, at most
// kDifferencesLogged per collection and kind, the undecodable old
// documents, the verdict), its section of the run report (every
// difference, the _ids in the report's extended-JSON form), and its
// closing summary on a terminal (a table per collection and the verdict).
#ifndef CREDIT_MIGRATE_OPERATOR_VERIFICATION_REPORT_H_
#define CREDIT_MIGRATE_OPERATOR_VERIFICATION_REPORT_H_

#include <bson/bson.h>

#include <cstddef>
#include <string>
#include <vector>

#include "base/log.h"
#include "base/run_tally.h"
#include "operator/verification_findings.h"

inline constexpr size_t kDifferencesLogged = 10;

// The texts of one kind of difference, the first kDifferencesLogged of
// them, then how many more there are.
template <typename Items, typename Describe>
void AppendDifferences(const std::string& prefix, const char* kind,
                       const Items& items, Describe describe,
                       std::vector<std::string>* lines) {
  size_t logged = 0;
  for (const auto& item : items) {
    if (logged++ == kDifferencesLogged) break;
    lines->push_back(
        JoinLogOperands(prefix, kind + std::string(":"), describe(item)));
  }
  if (items.size() > kDifferencesLogged) {
    lines->push_back(JoinLogOperands(
        prefix, std::to_string(items.size() - kDifferencesLogged), "more",
        kind));
  }
}

// The log lines' texts, without their stamps, escaped as log lines are.
std::vector<std::string> ComposeVerificationLines(
    const VerificationFindings& findings, const RunTally& tally);

// "exact", "differs" or "incomplete".
std::string VerificationVerdict(const VerificationFindings& findings);

// "documents were written to the new database while it was read (Keys 120
// then 360)".
std::string WrittenWhileReadText(const std::vector<CountChange>& changes);

// Appends the counts that changed as "writtenWhileRead": [{collection,
// before, after}] to a report's section under construction.
void AppendCountChanges(bson_t* section,
                        const std::vector<CountChange>& changes);

// Appends "unexpectedDocuments": [{_id}], in the order read, to a report's
// collection entry under construction.
void AppendUnexpectedDocuments(bson_t* entry, const IdList& ids);

// Appends the "verification" section to a run report under construction.
void AppendVerificationSection(bson_t* report,
                               const VerificationFindings& findings);

// The closing summary, each line ending in a line feed; `report_path` is
// empty when there is no report.
std::string ComposeVerificationSummary(const VerificationFindings& findings,
                                       const RunTally& tally, int exit_status,
                                       double elapsed_seconds,
                                       const std::string& report_path = "");

// An _id held as {"_id": value} bytes, or any text, as relaxed extended
// JSON: {"$oid": "..."}, "text". Bytes that are not UTF-8 are shown as
// ValidUtf8 (operator/run_report.h) shows them.
std::string IdJson(const std::string& id);
std::string TextJson(const std::string& text);

#endif  // CREDIT_MIGRATE_OPERATOR_VERIFICATION_REPORT_H_
