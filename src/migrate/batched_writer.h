// BatchedWriter: the records of each new collection go out as ordered
// multi-document inserts of up to `batch_size` records, and the log and the
// counts come out exactly as one insert per record would give them.
//
// Records are held per collection. A collection goes out on its own once it
// holds `batch_size` records (or about one command's worth of bytes); the
// others keep holding theirs, so that customers, which come about one per
// ten orders, go out as whole batches too. What a collection still holds
// goes out once its records are done (CollectionDone), and Flush sends what
// every collection holds, in the order their held records began.
//
// Each record's outcome and the migrations' own lines are settled and
// logged in the order they were handed over, so a sent record's line waits
// while any record handed over before it is still held; a line with
// nothing before it is written at once. What waits is kept small: a run
// of records of one collection is one entry of 8 bytes, a sent record's
// document is freed with its command, and of its outcome only a failure or
// its credits are kept. However rarely a collection fills, the wait stays
// bounded: once more than kWaitingBatches batches of records, or
// kTurnsPerBatch entries or one batch of kept outcomes per batch size,
// wait behind the oldest held record, its collection goes out early.
#ifndef CREDIT_MIGRATE_MIGRATE_BATCHED_WRITER_H_
#define CREDIT_MIGRATE_MIGRATE_BATCHED_WRITER_H_

#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "migrate/record_writer.h"
#include "store/command_sizer.h"
#include "store/database.h"
#include "store/document_batch.h"
#include "store/insert_documents.h"
#include "wire/bson_owner.h"

class BatchedWriter final : public RecordWriter {
 public:
  static constexpr size_t kWaitingBatches = 16;
  static constexpr size_t kTurnsPerBatch = 4;

  // How held records are sent: InsertDocuments's contract (one outcome per
  // document, none from where the deployment was found lost).
  using Sender = std::vector<InsertOutcome> (*)(const Collection& collection,
                                                DocumentBatch& documents,
                                                CommandSizer* sizer);

  BatchedWriter(RunTally* tally, size_t batch_size,
                Sender sender = &InsertDocuments)
      : RecordWriter(tally), batch_size_(batch_size), sender_(sender) {}

  void Flush() override;
  void CollectionDone(const Collection& collection) override;

 private:
  // One collection's records, from handed over to settled. A record is
  // known by its place among the collection's records: those before
  // `settled` are settled, those before `sent` were sent (or given up),
  // and the rest are held in `documents`.
  struct Pending {
    Collection collection;
    CommandSizer sizer;  // kept from batch to batch
    DocumentBatch documents;
    // The traces that carry anything (credits, a failure to keep) of the
    // held records, by place.
    std::deque<std::pair<uint64_t, RecordTrace>> held_traces;
    // A sent record's outcome beyond "written, no credits", by place.
    struct Kept {
      uint64_t place;
      InsertOutcome outcome;
      RecordTrace trace;
      bool sent;  // false: it never went out (the deployment was lost)
    };
    std::deque<Kept> kept;
    uint64_t settled = 0;
    uint64_t sent = 0;
    size_t in_flight = 0;  // sent and not settled
  };
  // Records handed over one after another to one collection with one
  // failure label, or (pending == kLine) one of the migrations' own lines.
  struct Turn {
    uint16_t pending;
    uint16_t label;
    uint32_t count;
  };
  static constexpr uint16_t kLine = UINT16_MAX;
  struct Line {
    std::string text;
    std::unique_ptr<FailureRecord> failure;
  };

  void Take(const Collection& collection, BsonDocument document,
            std::string_view failure_label, RecordTrace trace) override;
  void Note(std::string joined,
            std::unique_ptr<FailureRecord> failure) override;
  void SettleBeforeStop() override { SettleInOrder(/*stopping=*/true); }

  size_t PendingFor(const Collection& collection);
  uint16_t LabelFor(std::string_view label);
  // Sends every record the collection holds, and keeps what settling them
  // needs.
  void Send(size_t index);
  // Sends one collection's held records, settles what can be, and reaches
  // the check point.
  void SendAndSettle(size_t index);
  // Settles from the oldest waiting record on, up to the first one still
  // held; `stopping`: past every held one too, which stays unattempted.
  // No line of the migrations' own after a record not sent is written.
  void SettleInOrder(bool stopping);
  // False for a record that was never sent, and so not attempted.
  bool SettleNext(Pending& pending, std::string_view label);
  bool WaitTooLong() const;

  const size_t batch_size_;
  const Sender sender_;
  std::vector<std::unique_ptr<Pending>> pending_;
  std::vector<std::string_view> labels_;
  std::deque<Turn> turns_;
  std::deque<Line> lines_;
  size_t waiting_ = 0;  // records handed over and not settled
  size_t kept_ = 0;     // Kept entries over all collections
};

#endif  // CREDIT_MIGRATE_MIGRATE_BATCHED_WRITER_H_
