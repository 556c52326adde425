#include "migrate/dry_run_writer.h"

void DryRunWriter::Take(const Collection& collection, BsonDocument,
                        std::string_view failure_label, RecordTrace trace) {
  Settle(collection, InsertOutcome{}, failure_label, std::move(trace));
}

void DryRunWriter::Note(std::string joined,
                        std::unique_ptr<FailureRecord> failure) {
  WriteNote(joined, std::move(failure));
}
