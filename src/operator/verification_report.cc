#include "operator/verification_report.h"

#include <cstdio>

#include "base/collection_names.h"
#include "base/duration_text.h"
#include "base/log.h"
#include "operator/exit_meaning.h"
#include "operator/figure_text.h"
#include "operator/run_report.h"
#include "connection/driver_handles.h"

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

// The texts of one kind of difference, the first kDifferencesLogged of
// them, then how many more there are.
template <typename Item, typename Describe>
void AppendDifferences(const std::string& prefix, const char* kind,
                       const std::vector<Item>& items, Describe describe,
                       std::vector<std::string>* lines) {
  for (size_t i = 0; i < items.size() && i < kDifferencesLogged; i++) {
    lines->push_back(
        JoinLogOperands(prefix, kind + std::string(":"), describe(items[i])));
  }
  if (items.size() > kDifferencesLogged) {
    lines->push_back(JoinLogOperands(
        prefix, std::to_string(items.size() - kDifferencesLogged), "more",
        kind));
  }
}

std::string VerdictText(const VerificationFindings& findings) {
  const size_t differences = findings.differences();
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

void AppendCount(bson_t* document, const char* key, size_t count) {
  bson_append_int64(document, key, -1, static_cast<int64_t>(count));
}

void AppendSource(bson_t* list, size_t index, const std::string& collection,
                  const ExpectedSource& source) {
  bson_t entry;
  bson_append_document_begin(list, std::to_string(index).c_str(), -1, &entry);
  if (collection == "Customer" || collection == "Bank") {
    AppendReportText(&entry, "discordId", source.discord_id);
  }
  if (collection == "Bank") {
    bson_append_int64(&entry, "credits", -1, source.credits);
  } else {
    bson_t from;
    bson_append_document_begin(&entry, "source", -1, &from);
    AppendReportText(&from, "collection", source.old_collection);
    AppendReportId(&from, "_id", source.old_id);
    bson_append_document_end(&entry, &from);
  }
  bson_append_document_end(list, &entry);
}

}  // namespace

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
        std::to_string(collection.unexpected.size()) + " unexpected";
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
        [](const std::string& id) { return "_id " + IdJson(id); }, &lines);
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
            (tally.bank_out_of_range == 1 ? "implies" : "imply") +
            " nothing"));
  }
  lines.push_back(JoinLogOperands("Verify:", VerdictText(findings)));
  return lines;
}

void AppendVerificationSection(bson_t* report,
                               const VerificationFindings& findings) {
  bson_t section;
  bson_append_document_begin(report, "verification", -1, &section);
  AppendReportText(&section, "verdict", VerificationVerdict(findings));
  AppendCount(&section, "differences", findings.differences());
  bson_t list;
  bson_append_array_begin(&section, "collections", -1, &list);
  for (size_t i = 0; i < findings.collections.size(); i++) {
    const VerifiedCollection& collection = findings.collections[i];
    bson_t entry;
    bson_append_document_begin(&list, std::to_string(i).c_str(), -1, &entry);
    AppendReportText(&entry, "collection", collection.collection);
    AppendCount(&entry, "expected", collection.expected);
    AppendCount(&entry, "found", collection.found);
    AppendCount(&entry, "matching", collection.matching);
    AppendCount(&entry, "missing", collection.missing.size());
    AppendCount(&entry, "unexpected", collection.unexpected.size());
    AppendCount(&entry, "notChecked", collection.not_checked);
    bson_append_bool(&entry, "exists", -1, collection.exists);
    if (collection.read_failed) {
      AppendReportText(&entry, "readFailure", collection.read_failure);
    } else {
      bson_append_null(&entry, "readFailure", -1);
    }
    bson_t documents;
    bson_append_array_begin(&entry, "missingDocuments", -1, &documents);
    for (size_t j = 0; j < collection.missing.size(); j++) {
      AppendSource(&documents, j, collection.collection, collection.missing[j]);
    }
    bson_append_array_end(&entry, &documents);
    bson_append_array_begin(&entry, "unexpectedDocuments", -1, &documents);
    for (size_t j = 0; j < collection.unexpected.size(); j++) {
      bson_t found;
      bson_append_document_begin(&documents, std::to_string(j).c_str(), -1,
                                 &found);
      AppendReportId(&found, "_id", collection.unexpected[j]);
      bson_append_document_end(&documents, &found);
    }
    bson_append_array_end(&entry, &documents);
    bson_append_document_end(&list, &entry);
  }
  bson_append_array_end(&section, &list);
  bson_append_document_end(report, &section);
}

std::string ComposeVerificationSummary(const VerificationFindings& findings,
                                       const RunTally& tally, int exit_status,
                                       double elapsed_seconds,
                                       const std::string& report_path) {
  static constexpr const char* kHeadings[] = {"expected", "found", "matching",
                                              "missing", "unexpected"};
  std::vector<std::vector<std::string>> rows;
  for (const VerifiedCollection& collection : findings.collections) {
    rows.push_back({collection.collection + (collection.read_failed ? "*" : ""),
                    std::to_string(collection.expected),
                    std::to_string(collection.found),
                    std::to_string(collection.matching),
                    std::to_string(collection.missing.size()),
                    std::to_string(collection.unexpected.size())});
  }
  size_t widths[6] = {10, 0, 0, 0, 0, 0};
  for (size_t c = 1; c < 6; c++) {
    widths[c] = std::string_view(kHeadings[c - 1]).size();
  }
  for (const auto& row : rows) {
    for (size_t c = 0; c < 6; c++)
      widths[c] = std::max(widths[c], row[c].size());
  }
  auto line = [&](const std::vector<std::string>& cells) {
    std::string text = "  " + cells[0];
    text.append(widths[0] - cells[0].size(), ' ');
    for (size_t c = 1; c < 6; c++) {
      text += "  ";
      text.append(widths[c] - cells[c].size(), ' ');
      text += cells[c];
    }
    return text + "\n";
  };
  std::string text = "Verification:\n";
  text += line({"collection", kHeadings[0], kHeadings[1], kHeadings[2],
                kHeadings[3], kHeadings[4]});
  for (size_t i = 0; i < rows.size(); i++) text += line(rows[i]);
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
