#include "migrate/old_database_check.h"

#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

#include "base/collection_names.h"
#include "base/log.h"
#include "operator/dry_run_report.h"
#include "store/collection_census.h"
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
  std::vector<std::string> present;
  if (!ExistingCollections(*OldDatabase, kOldCollections, &present).ok() ||
      !present.empty()) {
    return;
  }
  for (const std::string& name : kOldCollections) {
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
