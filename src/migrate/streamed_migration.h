// How every migration reads its old collection: each document is decoded
// and handed on as its cursor batch comes in, so that no collection is ever
// held whole; memory grows with one read batch, not with the data.
//
// The log reads as if the whole collection had been read first: decoding
// failures as they are met, a failed read's line, then the opening line
// "Migrating N <noun>" with N the records decoded, and only then the lines
// of the records' outcomes, which the writer holds until that line
// (RecordWriter::HoldLines). The cursor tells which batch is its last: that
// batch is decoded through once for the count, before the opening line, and
// again as its records are handed on, so that it is not held decoded
// either.
//
// Where the client has a read lane (a run that writes in batches, with room
// for a second client in the pool), the read runs on a thread of its own, a
// batch or two ahead of the writes (store/read_ahead.h); everything else
// happens on the caller's thread.
//
// The status line shows "reading <noun>" with the documents read while
// batches follow (the total is not known), then "migrating <noun>" with
// the records handed on out of N.
#ifndef CREDIT_MIGRATE_MIGRATE_STREAMED_MIGRATION_H_
#define CREDIT_MIGRATE_MIGRATE_STREAMED_MIGRATION_H_

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/log.h"
#include "base/run_tally.h"
#include "connection/client.h"
#include "migrate/record_writer.h"
#include "store/collection.h"
#include "store/decode_record.h"
#include "store/document_id.h"
#include "store/read_ahead.h"

// Called when a read came back whole and empty, before the opening line.
using EmptyReadCheck = void (*)(RunTally* tally);

namespace streamed_migration_internal {

template <typename Record, typename Step>
class MigratingSink final : public DocumentSink {
 public:
  MigratingSink(const Collection& collection, std::string_view noun,
                RecordWriter* writer, Step* step, EmptyReadCheck when_empty)
      : collection_(collection),
        noun_(noun),
        writer_(writer),
        tally_(&writer->tally()),
        step_(step),
        when_empty_(when_empty) {}

  // A batch that others follow: each record goes on as it is decoded.
  void Accept(const bson_t& document) override {
    Record record{};
    if (Decode(document, &record)) Hand(std::move(record), document);
  }

  void AcceptBatch(const CursorBatch& batch) override {
    if (batch.id != 0) {
      DocumentSink::AcceptBatch(batch);
      return;
    }
    // The last batch: counted through first, for the opening line.
    std::vector<bool> decoded;
    decoded.reserve(batch.documents.size());
    ForEach(batch, [&](const bson_t& document) {
      Record record{};
      decoded.push_back(Decode(document, &record));
    });
    Open(true);
    size_t i = 0;
    ForEach(batch, [&](const bson_t& document) {
      if (!decoded[i++]) return;
      Record record{};
      DecodeRecord(document, &record);
      Hand(std::move(record), document);
    });
  }

  // Once the read has ended, whichever way (a failed read, or its last
  // batch; `whole` when it read to the end): the read's check points, then
  // the opening line.
  void Open(bool whole) {
    if (opened_) return;
    opened_ = true;
    writer_->StopHereIfAsked(collection_, Access::kRead);
    if (whole && when_empty_ != nullptr && !tally_->read_lines_silenced() &&
        tally_->Read(collection_.name).documents == 0) {
      when_empty_(tally_);
    }
    writer_->Open("Migrating", decoded_, noun_);
    tally_->BeginPhase("migrating " + std::string(noun_), decoded_);
    if (handed_ > 0) tally_->AdvancePhase(handed_);
  }

 private:
  template <typename Each>
  static void ForEach(const CursorBatch& batch, Each each) {
    for (const CursorBatch::Document& view : batch.documents) {
      bson_t document;
      if (bson_init_static(&document, view.data, view.length)) {
        each(document);
      }
    }
  }

  // One document as read: counted, and logged when it does not decode.
  // A signal during a fetch stops the read before the batch it brought.
  bool Decode(const bson_t& document, Record* record) {
    writer_->StopHereIfAsked(collection_, Access::kRead, /*signal_only=*/true);
    ReadTally& counts = tally_->Read(collection_.name);
    Status status = DecodeRecord(document, record);
    counts.documents++;
    if (status.ok()) {
      decoded_++;
    } else {
      if (!tally_->read_lines_silenced() && !counts.failures_told) Log(status);
      counts.undecodable++;
      if (tally_->keeps_failures() && !counts.failures_told) {
        FailureRecord failure;
        failure.line = JoinLogOperands(status);
        failure.collection = collection_.name;
        failure.document_id = DocumentIdOf(document);
        tally_->NoteFailure(std::move(failure));
      }
    }
    if (!opened_) tally_->AdvancePhase();
    return status.ok();
  }

  void Hand(Record record, const bson_t& document) {
    // The old _id only where a failure may have to name it.
    const std::string old_id =
        tally_->keeps_failures() ? DocumentIdOf(document) : std::string();
    (*step_)(std::move(record), std::string_view(old_id));
    handed_++;
    if (opened_) tally_->AdvancePhase();
  }

  const Collection& collection_;
  const std::string_view noun_;
  RecordWriter* const writer_;
  RunTally* const tally_;
  Step* const step_;
  const EmptyReadCheck when_empty_;
  size_t decoded_ = 0;
  size_t handed_ = 0;
  bool opened_ = false;
};

}  // namespace streamed_migration_internal

// Reads `collection` and calls `step(Record record, std::string_view
// old_id)` for each document that decodes, in the order read; `old_id` is
// the old document's _id (store/document_id.h) when the tally keeps
// failures, "" otherwise. `noun` ("keys") names the collection's records
// in the opening line and the phases. A failed read is logged as
// `failure_label` and its text, and the records read before it stand. A
// run interrupted during the read stops at the next document or at the
// read's end. `when_empty`, when given, is called if the read came back
// whole and empty. Returns true when every document was read and decoded.
template <typename Record, typename Step>
bool MigrateAsRead(const Collection& collection, std::string_view noun,
                   std::string_view failure_label, RecordWriter& writer,
                   Step step, EmptyReadCheck when_empty = nullptr) {
  RunTally& tally = writer.tally();
  tally.Read(collection.name);  // listed in the order read, documents or not
  writer.HoldLines();
  tally.BeginPhase("reading " + std::string(noun), 0);
  streamed_migration_internal::MigratingSink<Record, Step> sink(
      collection, noun, &writer, &step, when_empty);
  Status read = Status::Ok();
  if (Client* lane = collection.database->client->ReadLane()) {
    // The next batch is fetched while this one's records are written.
    const Database database{lane, collection.database->name};
    const Collection reading{&database, collection.name};
    ReadAhead ahead(reading);
    FetchedBatch batch;
    while (ahead.Next(&batch, &read)) sink.AcceptBatch(batch.view());
  } else {
    read = ReadAllDocuments(collection, &sink);
  }
  if (!read.ok()) {
    const std::string line = JoinLogOperands(failure_label, read);
    if (!tally.read_lines_silenced()) LogJoined(line);
    ReadTally& counts = tally.Read(collection.name);
    counts.failed = true;
    counts.failure = read.message();
    FailureRecord failure;
    failure.line = line;
    failure.collection = collection.name;
    tally.NoteFailure(std::move(failure));
  }
  sink.Open(read.ok());
  return read.ok() && tally.Read(collection.name).undecodable == 0;
}

#endif  // CREDIT_MIGRATE_MIGRATE_STREAMED_MIGRATION_H_
