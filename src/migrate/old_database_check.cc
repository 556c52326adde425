#include "migrate/old_database_check.h"

#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

#include "base/collection_names.h"
#include "base/log.h"
#include "migrate/target_checks.h"
#include "operator/dry_run_report.h"
#include "store/database.h"

namespace {

MissingOldDatabaseEnd& StopSet() {
  static MissingOldDatabaseEnd* end = new MissingOldDatabaseEnd;
  return *end;
}

}  // namespace

void StopWhenOldDatabaseMissing(MissingOldDatabaseEnd end) {
  StopSet() = std::move(end);
}

void EndIfOldDatabaseMissing(RunTally* tally) {
  const MissingOldDatabaseEnd& end = StopSet();
  if (!end) return;
  // A listing the server refuses is passed over: the run goes on.
  const TargetFindings findings = CheckOldDatabase();
  if (!findings.list_failure.empty() ||
      findings.missing_old.size() != kOldCollections.size()) {
    return;
  }
  for (const std::string& name : findings.missing_old) {
    const std::string line =
        JoinLogOperands(MissingOldCollectionText(OldDatabase->name, name));
    LogJoined(line);
    FailureRecord failure;
    failure.line = line;
    tally->NoteFailure(std::move(failure));
  }
  end();
  // The stop ends the process; nothing may be written after it.
  std::abort();
}
