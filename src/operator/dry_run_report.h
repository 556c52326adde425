// The closing report of a dry run: what a run would insert, with the
// figures behind it, and the checks that would make a run go wrong, each
// passed or failed with its figures. Composed from the run's tally and what
// the checks found; writing it is the caller's. A run's preflight makes the
// same checks of the databases and words them the same way.
#ifndef CREDIT_MIGRATE_OPERATOR_DRY_RUN_REPORT_H_
#define CREDIT_MIGRATE_OPERATOR_DRY_RUN_REPORT_H_

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/collection_names.h"
#include "base/run_tally.h"

// What the dry run found before it read anything.
struct TargetFindings {
  std::string old_database;
  std::string new_database;
  // Set when the old database's collections could not be listed; then
  // missing_old says nothing.
  std::string list_failure;
  std::vector<std::string> missing_old;
  struct TargetCount {
    std::string collection;
    int64_t documents = 0;
    std::string failure;  // the count could not be taken
  };
  std::vector<TargetCount> targets;
};

struct DryRunReport {
  // Log line texts, without their stamps.
  std::vector<std::string> lines;
  // Those of the lines that tell a failed check.
  std::vector<std::string> failed_lines;
  size_t failed_checks = 0;
};

DryRunReport ComposeDryRunReport(const RunTally& tally,
                                 const TargetFindings& findings);

// The checks of the databases alone, worded as the dry run words them,
// before a run writes anything (--preflight): "Preflight: check failed:
// ...", then whether they all passed.
DryRunReport ComposePreflightReport(const TargetFindings& findings);

// An integer of any width in decimal.
std::string WideDecimal(__int128 value);

// "DATABASE_OLD shpo has no collection keys": a check's words, also those
// of a run that stops on them.
std::string MissingOldCollectionText(std::string_view database,
                                     std::string_view collection);

#endif  // CREDIT_MIGRATE_OPERATOR_DRY_RUN_REPORT_H_
