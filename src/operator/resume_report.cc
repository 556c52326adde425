#include "operator/resume_report.h"

#include <algorithm>

#include "base/collection_names.h"
#include "base/duration_text.h"
#include "base/log.h"
#include "operator/exit_meaning.h"
#include "operator/figure_text.h"
#include "operator/run_report.h"
#include "operator/verification_report.h"

namespace {

constexpr const char* kPrefix = "Resume:";

std::string Documents(size_t count) {
  return Counted(count, "document", "documents");
}

// What the unexpected documents of one collection most likely are, from
// what else the comparison found there.
std::string LikelyCause(const VerifiedCollection& collection) {
  const size_t unexpected = ResumeFindings::Unexpected(collection);
  const size_t missing = ResumeFindings::ToInsert(collection);
  if (missing > 0) {
    if (collection.collection == "Bank") {
      return "most likely balances whose old orders changed since they were "
             "written, or balances changed by hand or by the service";
    }
    return "most likely documents changed since they were written, by hand "
           "or by the service";
  }
  if (unexpected == collection.matching) {
    return "most likely a second run";
  }
  return "most likely documents written by someone else, such as the "
         "service, or by a second run";
}

std::string OutcomeName(ResumeOutcome outcome) {
  switch (outcome) {
    case ResumeOutcome::kNone:
      return "";
    case ResumeOutcome::kChecksFailed:
    case ResumeOutcome::kWrittenWhileRead:
    case ResumeOutcome::kUnexpected:
      return "refused";
    case ResumeOutcome::kNotCompared:
      return "not compared";
    case ResumeOutcome::kComplete:
      return "complete";
    case ResumeOutcome::kStillMissing:
      return "still missing";
    case ResumeOutcome::kReadFailed:
      return "read failed";
  }
  return "";
}

// The closing line's text, without the prefix; empty where there is none.
std::string OutcomeText(const ResumeFindings& findings) {
  switch (findings.outcome) {
    case ResumeOutcome::kNone:
    case ResumeOutcome::kChecksFailed:
      return "";
    case ResumeOutcome::kWrittenWhileRead:
      return "refused: " +
             WrittenWhileReadText(findings.comparison.written_while_read) +
             ", so another run may still be going: resume once it has "
             "ended; nothing was written";
    case ResumeOutcome::kNotCompared:
      return "incomplete: a read failed, so what is missing is not known; "
             "nothing was written; run --resume again once the cause is "
             "fixed";
    case ResumeOutcome::kUnexpected:
      return "refused: the new database holds " +
             Documents(findings.unexpected()) +
             " that the old one does not imply; a resume never deletes or "
             "changes a document, so it cannot go on while they are there; "
             "nothing was written";
    case ResumeOutcome::kComplete:
      if (findings.to_insert() == 0) {
        return "complete: nothing was missing; the new database holds "
               "exactly the documents the old one implies";
      }
      return "complete: " + Documents(findings.to_insert()) +
             " inserted; the new database now holds exactly the documents "
             "the old one implies";
    case ResumeOutcome::kStillMissing: {
      const size_t failed = findings.still_missing - findings.not_built_again;
      std::string failed_text;
      if (failed > 0) {
        failed_text =
            std::string(failed == 1 ? "its insert" : "their inserts") +
            " failed";
        if (findings.unknown_outcome > 0) {
          failed_text += " (" + std::to_string(findings.unknown_outcome) +
                         " of unknown outcome, which may be stored)";
        }
      }
      const size_t gone = findings.not_built_again;
      const std::string gone_text =
          std::string(gone == 1 ? "it is" : "they are") +
          " no longer built from the old collections, which changed since "
          "they were compared";
      std::string text =
          "incomplete: " + Documents(findings.still_missing) + " still missing";
      if (gone == 0) {
        text += ", as " + failed_text + "; fix the cause";
      } else if (failed == 0) {
        text +=
            ", as " + gone_text + "; make sure nothing writes to DATABASE_OLD";
      } else {
        text += ": " + std::to_string(failed) + " as " + failed_text + ", " +
                std::to_string(gone) + " as " + gone_text +
                "; fix the cause, make sure nothing writes to DATABASE_OLD";
      }
      return text + " and run --resume again";
    }
    case ResumeOutcome::kReadFailed:
      return "incomplete: the read of " + findings.failed_read +
             " failed while inserting, so documents are still missing; what "
             "was inserted stands; run --resume again once the cause is "
             "fixed";
  }
  return "";
}

}  // namespace

std::vector<std::string> ComposeResumeFigureLines(
    const ResumeFindings& findings, const RunTally& tally) {
  std::vector<std::string> lines;
  const std::vector<VerifiedCollection>& collections =
      findings.comparison.collections;
  for (size_t i = 0; i < collections.size(); i++) {
    const VerifiedCollection& collection = collections[i];
    std::string figures;
    if (!findings.known(i)) {
      figures = std::to_string(collection.matching) +
                " present, every document expected of it to insert";
    } else {
      figures = std::to_string(collection.expected) + " expected, " +
                std::to_string(collection.matching) + " present, " +
                std::to_string(ResumeFindings::ToInsert(collection)) +
                " to insert";
    }
    if (const size_t unexpected = ResumeFindings::Unexpected(collection)) {
      figures += ", " + std::to_string(unexpected) + " unexpected";
    }
    if (collection.read_failed) figures += "; its read failed";
    lines.push_back(
        JoinLogOperands(kPrefix, collection.collection + ":", figures));
  }
  for (std::string& line :
       ComposeResumeUndecodableLines(tally, kOldCollections)) {
    lines.push_back(std::move(line));
  }
  return lines;
}

std::vector<std::string> ComposeResumeUndecodableLines(
    const RunTally& tally, const std::vector<std::string>& old_collections) {
  std::vector<std::string> lines;
  for (const std::string& name : old_collections) {
    const ReadTally* read = tally.FindRead(name);
    if (read == nullptr || read->undecodable == 0) continue;
    lines.push_back(JoinLogOperands(
        kPrefix, name + ":",
        Documents(read->undecodable) + " could not be decoded and " +
            (read->undecodable == 1 ? "implies" : "imply") + " nothing"));
  }
  return lines;
}

std::string ComposeResumeInsertingLine(const ResumeFindings& findings) {
  const size_t known = findings.to_insert();
  std::string counted = known == 0
                            ? std::string()
                            : std::to_string(known) + " missing " +
                                  (known == 1 ? "document" : "documents");
  std::vector<std::string> every;
  const std::vector<VerifiedCollection>& collections =
      findings.comparison.collections;
  for (size_t i = 0; i < collections.size(); i++) {
    if (!findings.known(i)) every.push_back(collections[i].collection);
  }
  if (every.empty()) return JoinLogOperands(kPrefix, "inserting " + counted);
  std::string names;
  for (size_t i = 0; i < every.size(); i++) {
    if (i > 0) names += i + 1 == every.size() ? " and " : ", ";
    names += every[i];
  }
  return JoinLogOperands(
      kPrefix, "inserting " + (counted.empty() ? "" : counted + " and ") +
                   "every document expected of " + names);
}

std::vector<std::string> ComposeResumeOutcomeLines(
    const ResumeFindings& findings) {
  std::vector<std::string> lines;
  if (findings.outcome == ResumeOutcome::kUnexpected) {
    for (const VerifiedCollection& collection :
         findings.comparison.collections) {
      const size_t unexpected = ResumeFindings::Unexpected(collection);
      if (unexpected == 0) continue;
      const std::string prefix =
          std::string(kPrefix) + " " + collection.collection + ":";
      lines.push_back(JoinLogOperands(
          prefix,
          Counted(unexpected, "unexpected document", "unexpected documents") +
              ", " + LikelyCause(collection)));
      AppendDifferences(
          prefix, "unexpected", collection.unexpected,
          [](std::string_view id) { return "_id " + IdJson(std::string(id)); },
          &lines);
    }
  }
  const std::string text = OutcomeText(findings);
  if (!text.empty()) lines.push_back(JoinLogOperands(kPrefix, text));
  return lines;
}

void AppendResumeSection(bson_t* report, const ResumeFindings& findings) {
  bson_t section;
  bson_append_document_begin(report, "resume", -1, &section);
  const std::string outcome = OutcomeName(findings.outcome);
  AppendReportTextOrNull(&section, "outcome", outcome, !outcome.empty());
  const std::string text = OutcomeText(findings);
  AppendReportTextOrNull(&section, "reason", text, !text.empty());
  if (!findings.compared) {
    bson_append_null(&section, "toInsert", -1);
    bson_append_null(&section, "stillMissing", -1);
    bson_append_null(&section, "collections", -1);
    bson_append_document_end(report, &section);
    return;
  }
  if (findings.all_known()) {
    AppendReportCount(&section, "toInsert", findings.to_insert());
  } else {
    bson_append_null(&section, "toInsert", -1);
  }
  if (findings.outcome == ResumeOutcome::kComplete ||
      findings.outcome == ResumeOutcome::kStillMissing) {
    AppendReportCount(&section, "stillMissing", findings.still_missing);
  } else {
    bson_append_null(&section, "stillMissing", -1);
  }
  AppendCountChanges(&section, findings.comparison.written_while_read);
  bson_t list;
  bson_append_array_begin(&section, "collections", -1, &list);
  for (size_t i = 0; i < findings.comparison.collections.size(); i++) {
    const VerifiedCollection& collection = findings.comparison.collections[i];
    bson_t entry;
    bson_append_document_begin(&list, std::to_string(i).c_str(), -1, &entry);
    AppendReportText(&entry, "collection", collection.collection);
    const bool known = findings.known(i);
    if (known) {
      AppendReportCount(&entry, "expected", collection.expected);
    } else {
      bson_append_null(&entry, "expected", -1);
    }
    AppendReportCount(&entry, "found", collection.found);
    AppendReportCount(&entry, "present", collection.matching);
    if (known) {
      AppendReportCount(&entry, "toInsert",
                        ResumeFindings::ToInsert(collection));
    } else {
      bson_append_null(&entry, "toInsert", -1);
    }
    AppendReportCount(&entry, "unexpected",
                      ResumeFindings::Unexpected(collection));
    AppendReportTextOrNull(&entry, "readFailure", collection.read_failure,
                           collection.read_failed);
    AppendUnexpectedDocuments(&entry, collection.unexpected);
    bson_append_document_end(&list, &entry);
  }
  bson_append_array_end(&section, &list);
  bson_append_document_end(report, &section);
}

std::string ComposeResumeSummary(const ResumeFindings& findings,
                                 const RunTally& tally, int exit_status,
                                 double elapsed_seconds,
                                 const std::string& report_path) {
  std::vector<std::vector<std::string>> rows = {
      {"collection", "expected", "present", "to insert", "inserted", "failed"}};
  const std::vector<VerifiedCollection>& collections =
      findings.comparison.collections;
  for (size_t i = 0; i < collections.size(); i++) {
    const VerifiedCollection& collection = collections[i];
    const WriteTally* write = tally.FindWrite(collection.collection);
    const bool known = findings.known(i);
    rows.push_back(
        {collection.collection,
         known ? std::to_string(collection.expected) : "-",
         std::to_string(collection.matching),
         known ? std::to_string(ResumeFindings::ToInsert(collection)) : "all",
         std::to_string(write ? write->written : 0),
         std::to_string(write ? write->failed : 0)});
  }
  std::string text = "Resume:\n";
  if (findings.compared) {
    text += TableText(rows);
    if (const size_t unexpected = findings.unexpected()) {
      text += "  unexpected documents: " + std::to_string(unexpected) + "\n";
    }
  }
  text += "  undecodable old documents: " + UndecodableCounts(tally) + "\n";
  if (const std::string outcome = OutcomeText(findings); !outcome.empty()) {
    text += "  ";
    AppendEscaped(&text, outcome);
    text += "\n";
  }
  text += "  elapsed: " + DurationText(elapsed_seconds) + "\n";
  const RunEnd end =
      findings.outcome == ResumeOutcome::kChecksFailed ||
              findings.outcome == ResumeOutcome::kWrittenWhileRead ||
              findings.outcome == ResumeOutcome::kUnexpected
          ? RunEnd::kResumeRefused
          : RunEnd::kResume;
  text += "  exit status " + std::to_string(exit_status) + ": " +
          ExitStatusMeaning(exit_status, end) + "\n";
  if (!report_path.empty()) {
    text += "  the report, with every failure and unexpected document: ";
    AppendEscaped(&text, report_path);
    text += "\n";
  }
  return text;
}
