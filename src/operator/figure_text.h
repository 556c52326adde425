// Small texts that the operator's reports and messages compose alike: a
// count with its noun, a list of names, and the undecodable documents of
// the old collections.
#ifndef CREDIT_MIGRATE_OPERATOR_FIGURE_TEXT_H_
#define CREDIT_MIGRATE_OPERATOR_FIGURE_TEXT_H_

#include <string>
#include <vector>

#include "base/collection_names.h"
#include "base/run_tally.h"

// A closing summary's table, one line feed-ended line per row, each
// indented by two: the first column left-aligned, the others right-aligned,
// each as wide as its widest cell (the headings are the first row).
inline std::string TableText(
    const std::vector<std::vector<std::string>>& rows) {
  std::vector<size_t> widths;
  for (const auto& row : rows) {
    if (widths.size() < row.size()) widths.resize(row.size());
    for (size_t c = 0; c < row.size(); c++) {
      if (widths[c] < row[c].size()) widths[c] = row[c].size();
    }
  }
  std::string text;
  for (const auto& row : rows) {
    text += "  ";
    for (size_t c = 0; c < row.size(); c++) {
      if (c == 0) {
        text += row[c];
        text.append(widths[c] - row[c].size(), ' ');
        continue;
      }
      text += "  ";
      text.append(widths[c] - row[c].size(), ' ');
      text += row[c];
    }
    text += "\n";
  }
  return text;
}

// "1 bank record", "2 bank records".
inline std::string Counted(size_t count, const char* one, const char* many) {
  return std::to_string(count) + " " + (count == 1 ? one : many);
}

// "A, B and C".
inline std::string Listed(const std::vector<std::string>& items) {
  std::string text;
  for (size_t i = 0; i < items.size(); i++) {
    if (i > 0) text += i + 1 == items.size() ? " and " : ", ";
    text += items[i];
  }
  return text;
}

// "0 in keys, 3 in orders".
inline std::string UndecodableCounts(const RunTally& tally) {
  std::string text;
  for (const std::string& name : kOldCollections) {
    const ReadTally* read = tally.FindRead(name);
    if (!text.empty()) text += ", ";
    text += std::to_string(read ? read->undecodable : 0) + " in " + name;
  }
  return text;
}

#endif  // CREDIT_MIGRATE_OPERATOR_FIGURE_TEXT_H_
