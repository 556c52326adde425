#include "migrate/record_writer.h"

#include "base/interruption.h"
#include "store/collection.h"

void RecordWriter::Settle(const Collection& collection, const Status& outcome,
                          std::string_view failure_label) {
  WriteTally& counts = tally_->Write(collection.name);
  counts.attempted++;
  if (outcome.ok()) {
    counts.written++;
  } else {
    counts.failed++;
    clean_ = false;
    LogJoined(JoinLogOperands(failure_label, outcome));
  }
  tally_->Changed();
}

void RecordWriter::SendCompleted(const Collection& collection) {
  EndIfInterrupted(*tally_, "writing", collection.name);
}

void SingleInsertWriter::Take(const Collection& collection,
                              BsonDocument document,
                              std::string_view failure_label) {
  Settle(collection, InsertDocument(collection, *document.get()),
         failure_label);
  SendCompleted(collection);
}

void SingleInsertWriter::Note(std::string joined) { LogJoined(joined); }
