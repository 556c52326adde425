// The writer of a dry run: every record is stamped and encoded exactly as a
// run would send it, counted as it would be inserted, and sent nowhere. The
// migrations' own lines are logged at once, so the log is a run's log less
// the lines only a failed insert can write.
#ifndef CREDIT_MIGRATE_MIGRATE_DRY_RUN_WRITER_H_
#define CREDIT_MIGRATE_MIGRATE_DRY_RUN_WRITER_H_

#include "migrate/record_writer.h"

class DryRunWriter final : public RecordWriter {
 public:
  using RecordWriter::RecordWriter;

 private:
  void Take(const Collection& collection, BsonDocument document,
            std::string_view failure_label, RecordTrace trace) override;
  void Note(std::string joined,
            std::unique_ptr<FailureRecord> failure) override;
};

#endif  // CREDIT_MIGRATE_MIGRATE_DRY_RUN_WRITER_H_
