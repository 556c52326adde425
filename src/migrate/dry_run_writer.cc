#include "migrate/dry_run_writer.h"

void DryRunWriter::Take(const Collection& collection, BsonDocument document,
                        std::string_view failure_label, RecordTrace trace) {
  if (forecast_.Foresee(collection.name, *document.get(),
                        trace.failure.get())) {
    // Counted as a failure a run would have; its line is the report's.
    WriteTally& counts = tally().Write(collection.name);
    counts.attempted++;
    counts.failed++;
    tally().Changed();
    return;
  }
  Settle(collection, InsertOutcome{}, failure_label, std::move(trace));
}

void DryRunWriter::Note(std::string joined,
                        std::unique_ptr<FailureRecord> failure) {
  WriteNote(joined, std::move(failure));
}
