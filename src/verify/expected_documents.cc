#include "verify/expected_documents.h"

#include "store/database.h"

void ExpectedDocuments::Take(const Collection& collection,
                             BsonDocument document,
                             std::string_view /*failure_label*/,
                             RecordTrace trace) {
  for (DocumentComparison* comparison : comparisons_) {
    if (comparison->collection() != collection.name) continue;
    ExpectedSource source;
    if (trace.failure != nullptr) {
      source.old_collection = std::move(trace.failure->source_collection);
      source.old_id = std::move(trace.failure->source_id);
      source.discord_id = std::move(trace.failure->discord_id);
    }
    source.credits = trace.credits;
    comparison->Expect(*document.get(), source);
    return;
  }
}

void ExpectedDocuments::Note(std::string, std::unique_ptr<FailureRecord>) {
  TakePhase();
}

void ExpectedDocuments::NoteOpening(std::string) { TakePhase(); }

void ExpectedDocuments::TakePhase() {
  // A migration's opening line comes once its read is done: from here on,
  // until its records are all handed over, the phase is ours.
  RunTally& counts = tally();
  if (counts.phase() != "working out the expected documents") {
    counts.BeginPhase("working out the expected documents", 0);
    counts.HoldPhase(true);
  }
}

void ExpectedDocuments::Flush() { tally().HoldPhase(false); }
