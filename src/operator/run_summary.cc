#include "operator/run_summary.h"

#include "base/collection_names.h"
#include "base/duration_text.h"
#include "base/log.h"
#include "operator/exit_meaning.h"
#include "operator/figure_text.h"

std::string ComposeRunSummary(const RunTally& tally, int exit_status,
                              double elapsed_seconds,
                              const std::string& report_path) {
  std::string text = "Summary:\n";
  for (const std::string& name : kNewCollections) {
    const WriteTally* write = tally.FindWrite(name);
    text += "  " + name + ": " + std::to_string(write ? write->written : 0) +
            " inserted, " + std::to_string(write ? write->failed : 0) +
            " failed";
    if (write != nullptr && write->unknown > 0) {
      text += ", " + std::to_string(write->unknown) +
              " of unknown outcome (may be stored)";
    }
    text += "\n";
  }
  text +=
      "  keys too short to migrate: " + std::to_string(tally.keys_too_short) +
      "\n";
  for (const std::string& name : kOldCollections) {
    const ReadTally* read = tally.FindRead(name);
    if (read != nullptr && read->failed) {
      text += "  the read of " + name + " failed\n";
    }
  }
  text += "  undecodable documents: " + UndecodableCounts(tally) + "\n";
  if (tally.bank_out_of_range > 0) {
    text += "  bank balances out of range, not written: " +
            std::to_string(tally.bank_out_of_range) + "\n";
  }
  text += "  elapsed: " + DurationText(elapsed_seconds) + "\n";
  text += "  exit status " + std::to_string(exit_status) + ": " +
          ExitStatusMeaning(exit_status, RunEnd::kRun) +
          (exit_status == 0 ? "" : "; see the log above") + "\n";
  if (!report_path.empty()) {
    // The path is the operator's own, but it reaches a terminal.
    text += "  the report, with every failure and its document: ";
    AppendEscaped(&text, report_path);
    text += "\n";
  }
  return text;
}
