#include "operator/verification_report.h"

#include <cstdio>

#include "base/collection_names.h"
#include "base/duration_text.h"
#include "base/log.h"
#include "connection/driver_handles.h"
#include "operator/exit_meaning.h"
#include "operator/figure_text.h"
#include "operator/run_report.h"

namespace {

// libbson writes a one-element document as { "k" : value }: the value is
// what lies between the two.
std::string ValueJson(const bson_t& holder, size_t key_length) {
  size_t length = 0;
  char* json = bson_as_relaxed_extended_json(&holder, &length);
  if (json == nullptr) return "null";
  std::string text(json, length);
  bson_free(json);
  const size_t prefix = 2 + key_length + 2 + 3;  // { "k" :  with its blanks
  if (text.size() < prefix + 2) return "null";
  return text.substr(prefix, text.size() - prefix - 2);
}

std::string MissingText(const VerifiedCollection& collection,
                        const ExpectedSource& source) {
  if (collection.collection == "Bank") {
    return "discordId " + TextJson(source.discord_id) + " with " +
           std::to_string(source.credits) + " credits";
  }
  std::string from =
      "from " + source.old_collection + " _id " + IdJson(source.old_id);
  if (collection.collection == "Customer") {
    return "discordId " + TextJson(source.discord_id) + ", first order " + from;
  }
  return from;
}

std::string TypedValue(const std::string& type, const std::string& value) {
  return value.empty() ? type : type + " " + IdJson(value);
}

std::string DifferenceText(const FieldDifference& difference) {
  using Kind = FieldDifference::Kind;
  const std::string field = TextJson(difference.field);
  switch (difference.kind) {
    case Kind::kValueChanged:
      if (difference.field.empty()) return "its bytes cannot be read";
      return field + " changed from " + IdJson(difference.expected_value) +
             " to " + IdJson(difference.found_value);
    case Kind::kTypeChanged:
      return field + " changed type from " +
             TypedValue(difference.expected_type, difference.expected_value) +
             " to " + TypedValue(difference.found_type, difference.found_value);
    case Kind::kFieldMissing:
      return field + " missing (expected " +
             TypedValue(difference.expected_type, difference.expected_value) +
             ")";
    case Kind::kFieldMore:
      return field + " more (" +
             TypedValue(difference.found_type, difference.found_value) + ")";
    case Kind::kOrderDiffers: {
      auto order = [](const std::vector<std::string>& names) {
        std::string text = "[";
        for (size_t i = 0; i < names.size(); i++) {
          if (i > 0) text += ", ";
          text += TextJson(names[i]);
        }
        return text + "]";
      };
      return "fields in another order: expected " +
             order(difference.expected_order) + ", found " +
             order(difference.found_order);
    }
  }
  return {};
}

std::string ChangedText(const VerifiedCollection& collection,
                        const ChangedDocument& changed) {
  std::string text = MissingText(collection, changed.source) + ", now _id " +
                     IdJson(changed.id) + ":";
  for (size_t i = 0; i < changed.differences.size(); i++) {
    text += (i == 0 ? " " : "; ") + DifferenceText(changed.differences[i]);
  }
  return text;
}

std::string VerdictText(const VerificationFindings& findings) {
  const size_t differences = findings.differences();
  if (!findings.written_while_read.empty()) {
    return "incomplete: documents were written while it read, so the "
           "verdict is incomplete; " +
           Counted(differences, "difference", "differences") +
           " in what was read";
  }
  if (findings.incomplete) {
    return "incomplete: a read failed, so the verdict is incomplete; " +
           Counted(differences, "difference", "differences") +
           " in what was read";
  }
  if (differences == 0) {
    return "exact: the new database holds exactly the documents the old one "
           "implies";
  }
  return Counted(differences, "difference", "differences") +
         ": the new database does not hold exactly the documents the old one "
         "implies";
}

// What names an expected document, into its report entry.
void AppendSourceFields(bson_t* entry, const std::string& collection,
                        const ExpectedSource& source) {
  if (collection == "Customer" || collection == "Bank") {
    AppendReportText(entry, "discordId", source.discord_id);
  }
  if (collection == "Bank") {
    bson_append_int64(entry, "credits", -1, source.credits);
  } else {
    bson_t from;
    bson_append_document_begin(entry, "source", -1, &from);
    AppendReportText(&from, "collection", source.old_collection);
    AppendReportId(&from, "_id", source.old_id);
    bson_append_document_end(entry, &from);
  }
}

void AppendSource(bson_t* list, size_t index, const std::string& collection,
                  const ExpectedSource& source) {
  bson_t entry;
  bson_append_document_begin(list, std::to_string(index).c_str(), -1, &entry);
  AppendSourceFields(&entry, collection, source);
  bson_append_document_end(list, &entry);
}

const char* DifferenceName(FieldDifference::Kind kind) {
  using Kind = FieldDifference::Kind;
  switch (kind) {
    case Kind::kValueChanged:
      return "value changed";
    case Kind::kTypeChanged:
      return "type changed";
    case Kind::kFieldMissing:
      return "field missing";
    case Kind::kFieldMore:
      return "field more";
    case Kind::kOrderDiffers:
      return "order differs";
  }
  return "";
}

void AppendNames(bson_t* entry, const char* key,
                 const std::vector<std::string>& names) {
  bson_t list;
  bson_append_array_begin(entry, key, -1, &list);
  for (size_t i = 0; i < names.size(); i++) {
    AppendReportText(&list, std::to_string(i).c_str(), names[i]);
  }
  bson_append_array_end(entry, &list);
}

// A type and, unless it is a stamp's, the value, under `side` ("expected"
// or "found") and `side` + "Type".
void AppendTyped(bson_t* entry, const std::string& side,
                 const std::string& type, const std::string& value) {
  if (type.empty()) return;
  AppendReportText(entry, (side + "Type").c_str(), type);
  if (!value.empty()) AppendReportId(entry, side.c_str(), value);
}

void AppendChanged(bson_t* list, size_t index, const std::string& collection,
                   const ChangedDocument& changed) {
  bson_t entry;
  bson_append_document_begin(list, std::to_string(index).c_str(), -1, &entry);
  AppendSourceFields(&entry, collection, changed.source);
  AppendReportId(&entry, "_id", changed.id);
  bson_t differences;
  bson_append_array_begin(&entry, "differences", -1, &differences);
  for (size_t i = 0; i < changed.differences.size(); i++) {
    const FieldDifference& difference = changed.differences[i];
    bson_t item;
    bson_append_document_begin(&differences, std::to_string(i).c_str(), -1,
                               &item);
    AppendReportText(&item, "difference", DifferenceName(difference.kind));
    if (difference.kind == FieldDifference::Kind::kOrderDiffers) {
      AppendNames(&item, "expectedOrder", difference.expected_order);
      AppendNames(&item, "foundOrder", difference.found_order);
    } else {
      AppendReportText(&item, "field", difference.field);
      AppendTyped(&item, "expected", difference.expected_type,
                  difference.expected_value);
      AppendTyped(&item, "found", difference.found_type,
                  difference.found_value);
    }
    bson_append_document_end(&differences, &item);
  }
  bson_append_array_end(&entry, &differences);
  bson_append_document_end(list, &entry);
}

}  // namespace

void AppendCountChanges(bson_t* section,
                        const std::vector<CountChange>& changes) {
  bson_t list;
  bson_append_array_begin(section, "writtenWhileRead", -1, &list);
  for (size_t i = 0; i < changes.size(); i++) {
    bson_t entry;
    bson_append_document_begin(&list, std::to_string(i).c_str(), -1, &entry);
    AppendReportText(&entry, "collection", changes[i].collection);
    bson_append_int64(&entry, "before", -1, changes[i].before);
    bson_append_int64(&entry, "after", -1, changes[i].after);
    bson_append_document_end(&list, &entry);
  }
  bson_append_array_end(section, &list);
}

std::string IdJson(const std::string& id) {
  // Appended as the report holds it: null for none.
  StackDocument shown;
  AppendReportId(shown.get(), "_id", id);
  return ValueJson(*shown.get(), 3);
}

std::string TextJson(const std::string& text) {
  StackDocument holder;
  AppendReportText(holder.get(), "t", text);
  return ValueJson(*holder.get(), 1);
}

std::string WrittenWhileReadText(const std::vector<CountChange>& changes) {
  std::string each;
  for (const CountChange& change : changes) {
    if (!each.empty()) each += ", ";
    each += change.collection + " " + std::to_string(change.before) + " then " +
            std::to_string(change.after);
  }
  return "documents were written to the new database while it was read (" +
         each + ")";
}

std::string VerificationVerdict(const VerificationFindings& findings) {
  if (findings.incomplete) return "incomplete";
  return findings.differences() == 0 ? "exact" : "differs";
}

std::vector<std::string> ComposeVerificationLines(
    const VerificationFindings& findings, const RunTally& tally) {
  std::vector<std::string> lines;
  for (const VerifiedCollection& collection : findings.collections) {
    std::string figures =
        std::to_string(collection.expected) + " expected, " +
        std::to_string(collection.found) + " found" +
        (collection.exists ? "" : " (no such collection)") + ", " +
        std::to_string(collection.matching) + " matching, " +
        std::to_string(collection.missing.size()) + " missing, " +
        std::to_string(collection.unexpected.size()) + " unexpected, " +
        std::to_string(collection.changed.size()) + " changed";
    if (collection.read_failed) {
      figures += "; its read failed, " +
                 std::to_string(collection.not_checked) + " not checked";
    }
    lines.push_back(
        JoinLogOperands("Verify:", collection.collection + ":", figures));
  }
  for (const VerifiedCollection& collection : findings.collections) {
    const std::string prefix = "Verify: " + collection.collection + ":";
    AppendDifferences(
        prefix, "missing", collection.missing,
        [&](const ExpectedSource& source) {
          return MissingText(collection, source);
        },
        &lines);
    AppendDifferences(
        prefix, "unexpected", collection.unexpected,
        [](std::string_view id) { return "_id " + IdJson(std::string(id)); },
        &lines);
    AppendDifferences(
        prefix, "changed", collection.changed,
        [&](const ChangedDocument& changed) {
          return ChangedText(collection, changed);
        },
        &lines);
  }
  for (const std::string& name : kOldCollections) {
    const ReadTally* read = tally.FindRead(name);
    if (read == nullptr || read->undecodable == 0) continue;
    lines.push_back(JoinLogOperands(
        "Verify:", name + ":",
        Counted(read->undecodable, "document", "documents") +
            " could not be decoded and " +
            (read->undecodable == 1 ? "implies" : "imply") + " nothing"));
  }
  // A run logs these as failures and writes no Bank document for them.
  if (tally.bank_out_of_range > 0) {
    lines.push_back(JoinLogOperands(
        "Verify: Bank:",
        Counted(tally.bank_out_of_range, "balance", "balances") +
            " out of range " +
            (tally.bank_out_of_range == 1 ? "implies" : "imply") + " nothing"));
  }
  if (!findings.written_while_read.empty()) {
    lines.push_back(JoinLogOperands(
        "Verify:", WrittenWhileReadText(findings.written_while_read) +
                       "; check that no run is going (its report's state, "
                       "its process) before reading a gap as an "
                       "interrupted run's"));
  }
  lines.push_back(JoinLogOperands("Verify:", VerdictText(findings)));
  return lines;
}

void AppendVerificationSection(bson_t* report,
                               const VerificationFindings& findings) {
  bson_t section;
  bson_append_document_begin(report, "verification", -1, &section);
  AppendReportText(&section, "verdict", VerificationVerdict(findings));
  AppendReportCount(&section, "differences", findings.differences());
  AppendCountChanges(&section, findings.written_while_read);
  bson_t list;
  bson_append_array_begin(&section, "collections", -1, &list);
  for (size_t i = 0; i < findings.collections.size(); i++) {
    const VerifiedCollection& collection = findings.collections[i];
    bson_t entry;
    bson_append_document_begin(&list, std::to_string(i).c_str(), -1, &entry);
    AppendReportText(&entry, "collection", collection.collection);
    AppendReportCount(&entry, "expected", collection.expected);
    AppendReportCount(&entry, "found", collection.found);
    AppendReportCount(&entry, "matching", collection.matching);
    AppendReportCount(&entry, "missing", collection.missing.size());
    AppendReportCount(&entry, "unexpected", collection.unexpected.size());
    AppendReportCount(&entry, "changed", collection.changed.size());
    AppendReportCount(&entry, "notChecked", collection.not_checked);
    bson_append_bool(&entry, "exists", -1, collection.exists);
    AppendReportTextOrNull(&entry, "readFailure", collection.read_failure,
                           collection.read_failed);
    bson_t documents;
    bson_append_array_begin(&entry, "missingDocuments", -1, &documents);
    for (size_t j = 0; j < collection.missing.size(); j++) {
      AppendSource(&documents, j, collection.collection, collection.missing[j]);
    }
    bson_append_array_end(&entry, &documents);
    AppendUnexpectedDocuments(&entry, collection.unexpected);
    bson_append_array_begin(&entry, "changedDocuments", -1, &documents);
    for (size_t j = 0; j < collection.changed.size(); j++) {
      AppendChanged(&documents, j, collection.collection,
                    collection.changed[j]);
    }
    bson_append_array_end(&entry, &documents);
    bson_append_document_end(&list, &entry);
  }
  bson_append_array_end(&section, &list);
  bson_append_document_end(report, &section);
}

void AppendUnexpectedDocuments(bson_t* entry, const IdList& ids) {
  bson_t documents;
  bson_append_array_begin(entry, "unexpectedDocuments", -1, &documents);
  size_t j = 0;
  for (std::string_view id : ids) {
    bson_t found;
    bson_append_document_begin(&documents, std::to_string(j++).c_str(), -1,
                               &found);
    AppendReportId(&found, "_id", std::string(id));
    bson_append_document_end(&documents, &found);
  }
  bson_append_array_end(entry, &documents);
}

std::string ComposeVerificationSummary(const VerificationFindings& findings,
                                       const RunTally& tally, int exit_status,
                                       double elapsed_seconds,
                                       const std::string& report_path) {
  std::vector<std::vector<std::string>> rows = {{"collection", "expected",
                                                 "found", "matching", "missing",
                                                 "unexpected", "changed"}};
  for (const VerifiedCollection& collection : findings.collections) {
    rows.push_back({collection.collection + (collection.read_failed ? "*" : ""),
                    std::to_string(collection.expected),
                    std::to_string(collection.found),
                    std::to_string(collection.matching),
                    std::to_string(collection.missing.size()),
                    std::to_string(collection.unexpected.size()),
                    std::to_string(collection.changed.size())});
  }
  std::string text = "Verification:\n" + TableText(rows);
  for (const VerifiedCollection& collection : findings.collections) {
    if (collection.read_failed) {
      text += "  * " + collection.collection + ": its read failed, " +
              std::to_string(collection.not_checked) + " not checked\n";
    } else if (!collection.exists) {
      text += "  " + collection.collection + ": no such collection\n";
    }
  }
  for (const std::string& name : kOldCollections) {
    const ReadTally* read = tally.FindRead(name);
    if (read != nullptr && read->failed) {
      text += "  the read of " + name + " failed\n";
    }
  }
  if (!findings.written_while_read.empty()) {
    text += "  " + WrittenWhileReadText(findings.written_while_read) + "\n";
  }
  text += "  undecodable old documents: " + UndecodableCounts(tally) + "\n";
  text += "  verdict: " + VerdictText(findings) + "\n";
  text += "  elapsed: " + DurationText(elapsed_seconds) + "\n";
  text += "  exit status " + std::to_string(exit_status) + ": " +
          ExitStatusMeaning(exit_status, RunEnd::kVerify) + "\n";
  if (!report_path.empty()) {
    text += "  the report, with every difference and its document: ";
    AppendEscaped(&text, report_path);
    text += "\n";
  }
  return text;
}
