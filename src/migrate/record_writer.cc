#include "migrate/record_writer.h"

#include "base/interruption.h"
#include "migrate/lost_deployment_stop.h"
#include "store/collection.h"
#include "store/document_id.h"
#include "store/insert_documents.h"

RecordTrace RecordWriter::TraceOf(const Collection& collection,
                                  const bson_value_t& id,
                                  const RecordOrigin& origin) const {
  RecordTrace trace;
  trace.credits = origin.credits;
  if (tally_->keeps_failures()) {
    trace.failure = std::make_unique<FailureRecord>();
    trace.failure->collection = collection.name;
    trace.failure->document_id = DocumentIdFrom(id);
    trace.failure->source_collection = origin.old_collection;
    trace.failure->source_id = origin.old_id;
    trace.failure->discord_id = origin.discord_id;
  }
  return trace;
}

void RecordWriter::Settle(const Collection& collection,
                          const InsertOutcome& outcome,
                          std::string_view failure_label, RecordTrace trace) {
  WriteTally& counts = tally_->Write(collection.name);
  counts.attempted++;
  if (outcome.status.ok()) {
    counts.written++;
    tally_->credits_refunded += trace.credits;
  } else {
    clean_ = false;
    if (outcome.unknown) {
      counts.unknown++;
    } else {
      counts.failed++;
    }
    if (trace.failure != nullptr) {
      trace.failure->outcome_unknown = outcome.unknown;
    }
    WriteNote(outcome.unknown ? JoinLogOperands(failure_label, outcome.status,
                                                kUnknownOutcomeClause)
                              : JoinLogOperands(failure_label, outcome.status),
              std::move(trace.failure));
  }
  tally_->Changed();
}

void RecordWriter::WriteNote(const std::string& joined,
                             std::unique_ptr<FailureRecord> failure) {
  if (holding_) {
    held_lines_.push_back(HeldLine{joined, std::move(failure)});
    return;
  }
  LogJoined(joined);
  if (failure != nullptr) {
    failure->line = joined;
    tally_->NoteFailure(std::move(*failure));
  }
}

void RecordWriter::WriteHeldLines() {
  holding_ = false;
  while (!held_lines_.empty()) {
    HeldLine held = std::move(held_lines_.front());
    held_lines_.pop_front();
    WriteNote(held.line, std::move(held.failure));
  }
}

void RecordWriter::StopHereIfAsked(const Collection& collection, Access access,
                                   bool signal_only) {
  const bool interrupted = StopRequestedBy() != 0;
  if (!interrupted &&
      (signal_only || !DeploymentLostStopsRun(collection, access))) {
    return;
  }
  SettleBeforeStop();
  WriteHeldLines();
  if (interrupted) {
    EndIfInterrupted(*tally_, access == Access::kRead ? "reading" : "writing",
                     collection.name);
  }
  if (!signal_only) EndIfDeploymentLost(collection, access, *tally_);
}

void RecordWriter::MarkInFlight(const Collection& collection, size_t count) {
  tally_->Write(collection.name).in_flight = count;
  tally_->Changed();
}

void SingleInsertWriter::Take(const Collection& collection,
                              BsonDocument document,
                              std::string_view failure_label,
                              RecordTrace trace) {
  MarkInFlight(collection, 1);
  InsertOutcome outcome = InsertDocument(collection, *document.get());
  tally().Write(collection.name).in_flight = 0;
  Settle(collection, outcome, failure_label, std::move(trace));
  SendCompleted(collection);
}

void SingleInsertWriter::Note(std::string joined,
                              std::unique_ptr<FailureRecord> failure) {
  WriteNote(joined, std::move(failure));
}
