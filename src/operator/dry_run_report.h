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
#include <utility>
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

// What the target's unique indexes would refuse of the documents a run
// writes, as a dry run works it out (migrate/unique_index_forecast.h).
struct IndexForecast {
  struct Failure {
    std::string collection;
    std::string index;  // its name
    // The document's key in that index: each field's name and value
    // ({"_id": value} bytes; "" for a field the document lacks).
    std::vector<std::pair<std::string, std::string>> key;
    // The key is held by a document already in the collection, not by
    // one the run writes before it.
    bool held_already = false;
    // Where the document comes from (its source and Discord ID); the line
    // is the report's to fill in.
    FailureRecord record;
  };
  std::vector<Failure> failures;  // in run order
  struct Unmodelled {
    std::string collection;
    std::string index;
    std::string reason;  // "a collation other than the simple one", ...
  };
  std::vector<Unmodelled> unmodelled;
  // The listing of an index or the read of a collection that failed: its
  // collisions are not foreseen.
  std::vector<std::string> failed_reads;

  size_t FailuresIn(const std::string& collection) const {
    size_t count = 0;
    for (const Failure& failure : failures) {
      count += failure.collection == collection ? 1 : 0;
    }
    return count;
  }
};

struct DryRunReport {
  // Log line texts, without their stamps.
  std::vector<std::string> lines;
  // Those of the lines that tell a failed check.
  std::vector<std::string> failed_lines;
  // Every failure foreseen, its line the whole text of the log's (which
  // names at most kForeseenLogged per collection).
  std::vector<FailureRecord> foreseen;
  size_t failed_checks = 0;
};

inline constexpr size_t kForeseenLogged = 10;

DryRunReport ComposeDryRunReport(const RunTally& tally,
                                 const TargetFindings& findings,
                                 const IndexForecast& forecast = {});

// The checks of the databases alone, worded as the dry run words them,
// before a run writes anything (--preflight): "Preflight: check failed:
// ...", then whether they all passed.
DryRunReport ComposePreflightReport(const TargetFindings& findings);

// The checks that still make sense before a resume, whose target may hold
// documents: the two databases differ, the old one holds keys and orders.
// "Resume: check failed: ...", then whether they all passed.
DryRunReport ComposeResumeChecks(const TargetFindings& findings);

// An integer of any width in decimal.
std::string WideDecimal(__int128 value);

// "DATABASE_OLD shpo has no collection keys": a check's words, also those
// of a run that stops on them.
std::string MissingOldCollectionText(std::string_view database,
                                     std::string_view collection);

#endif  // CREDIT_MIGRATE_OPERATOR_DRY_RUN_REPORT_H_
