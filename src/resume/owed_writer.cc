#include "resume/owed_writer.h"

void OwedWriter::Take(const Collection& collection, BsonDocument document,
                      std::string_view failure_label, RecordTrace trace) {
  if (collection.name == "Bank") {
    const ReadTally* orders = tally().FindRead("orders");
    if (orders != nullptr && orders->failed) return;
  }
  for (OwedCollection& each : *owed_) {
    if (each.collection != collection.name) continue;
    if (!each.owed.Takes(*document.get())) return;
    target_->PassOn(collection, std::move(document), failure_label,
                    std::move(trace));
    tally().AdvanceOwnPhase();
    return;
  }
}
