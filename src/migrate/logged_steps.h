// The read every migration starts with: a whole old collection, its failure
// logged, its progress and counts kept in the run's tally.
#ifndef CREDIT_MIGRATE_MIGRATE_LOGGED_STEPS_H_
#define CREDIT_MIGRATE_MIGRATE_LOGGED_STEPS_H_

#include <deque>
#include <string>
#include <string_view>

#include "base/interruption.h"
#include "base/log.h"
#include "base/run_tally.h"
#include "migrate/lost_deployment_stop.h"
#include "store/collection.h"

// Reads the collection into `records` as phase `phase`, and their _ids into
// `source_ids` when the tally keeps failures; a failed read is logged as
// `failure_label` and its text, and the records read so far stand. A run
// interrupted during the read stops here. Returns true when every document
// was read and decoded.
template <typename Record>
bool ReadAllLogged(const Collection& collection, std::deque<Record>* records,
                   std::deque<std::string>* source_ids,
                   std::string_view failure_label, std::string phase,
                   RunTally* tally) {
  tally->BeginPhase(std::move(phase), 0);
  Status read = GetAllEntriesCollection(collection, records, tally, source_ids);
  if (!read.ok()) {
    const std::string line = JoinLogOperands(failure_label, read);
    LogJoined(line);
    ReadTally& counts = tally->Read(collection.name);
    counts.failed = true;
    counts.failure = read.message();
    FailureRecord failure;
    failure.line = line;
    failure.collection = collection.name;
    tally->NoteFailure(std::move(failure));
  }
  EndIfInterrupted(*tally, "reading", collection.name);
  EndIfDeploymentLost(collection, Access::kRead, *tally);
  return read.ok() && tally->Read(collection.name).undecodable == 0;
}

#endif  // CREDIT_MIGRATE_MIGRATE_LOGGED_STEPS_H_
