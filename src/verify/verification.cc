#include "verify/verification.h"

#include <algorithm>
#include <string>
#include <vector>

#include "base/log.h"
#include "operator/verification_report.h"
#include "store/collection_census.h"
#include "store/database.h"
#include "verify/database_comparison.h"

namespace {

// A collection read whole and empty may not exist at all: one listing of
// the new database tells, for those only; a listing that fails tells
// nothing, and the figures stand as read.
void NoteAbsentCollections(VerificationFindings* findings) {
  std::vector<std::string> empty;
  for (const VerifiedCollection& collection : findings->collections) {
    if (collection.found == 0 && !collection.read_failed) {
      empty.push_back(collection.collection);
    }
  }
  std::vector<std::string> present;
  if (empty.empty() ||
      !ExistingCollections(*NewDatabase, empty, &present).ok()) {
    return;
  }
  for (VerifiedCollection& collection : findings->collections) {
    collection.exists = collection.found > 0 || collection.read_failed ||
                        std::find(present.begin(), present.end(),
                                  collection.collection) != present.end();
  }
}

}  // namespace

int RunVerification(RunTally* tally, VerificationFindings* findings) {
  DatabaseComparison comparison(tally);
  comparison.Compare(findings);
  NoteAbsentCollections(findings);
  for (const std::string& line : ComposeVerificationLines(*findings, *tally)) {
    LogJoined(line);
  }
  return findings->exit_status();
}
