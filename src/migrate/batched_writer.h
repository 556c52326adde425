// BatchedWriter: the records of each new collection go out as ordered
// multi-document inserts of up to `batch_size` records, and the log and the
// counts come out exactly as one insert per record would give them.
//
// Records are held per collection, and the migrations' own lines and each
// record's outcome wait in one queue in the order they were handed over.
// When a collection holds `batch_size` records (or about one command's worth
// of bytes), every collection's held records go out, in the order of their
// first waiting record, so that customers and orders move forward together;
// then everything queued is settled and logged in order. A line is
// therefore written when its batch completes rather than when its record
// was built; a line with nothing before it in the queue is written at once.
#ifndef CREDIT_MIGRATE_MIGRATE_BATCHED_WRITER_H_
#define CREDIT_MIGRATE_MIGRATE_BATCHED_WRITER_H_

#include <cstddef>
#include <deque>
#include <string>
#include <string_view>
#include <vector>

#include "migrate/record_writer.h"
#include "store/command_sizer.h"
#include "store/database.h"
#include "store/document_batch.h"
#include "wire/bson_owner.h"

class BatchedWriter final : public RecordWriter {
 public:
  BatchedWriter(RunTally* tally, size_t batch_size)
      : RecordWriter(tally), batch_size_(batch_size) {}

  void Flush() override;

 private:
  // One collection's records not yet sent.
  struct Held {
    Collection collection;
    DocumentBatch documents;
  };
  // A record's outcome, or a migration's own line, waiting for its turn.
  struct Waiting {
    size_t held = 0;  // which collection, for a record
    std::string_view failure_label;
    RecordTrace trace;  // a record's; for a note, only its failure
    std::string note;
    bool is_note = false;
  };

  void Take(const Collection& collection, BsonDocument document,
            std::string_view failure_label, RecordTrace trace) override;
  void Note(std::string joined,
            std::unique_ptr<FailureRecord> failure) override;
  Held& HeldFor(const Collection& collection, size_t* index);
  CommandSizer& SizerFor(const Collection& collection);

  // How large each collection's next command is: kept from batch to batch,
  // so that failures spread through the data keep commands small.
  struct Sizing {
    const Database* database;
    std::string collection;
    CommandSizer sizer;
  };

  const size_t batch_size_;
  std::vector<Sizing> sizers_;
  std::vector<Held> held_;
  std::deque<Waiting> waiting_;
};

#endif  // CREDIT_MIGRATE_MIGRATE_BATCHED_WRITER_H_
