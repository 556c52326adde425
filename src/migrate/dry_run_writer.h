// The writer of a dry run: every record is stamped and encoded exactly as a
// run would send it, counted as it would be inserted, and sent nowhere. The
// migrations' own lines are logged at once, so the log is a run's log less
// the lines only a failed insert can write. Each record also goes to the
// forecast of the target's unique indexes (which may know of none).
#ifndef CREDIT_MIGRATE_MIGRATE_DRY_RUN_WRITER_H_
#define CREDIT_MIGRATE_MIGRATE_DRY_RUN_WRITER_H_

#include "migrate/record_writer.h"
#include "migrate/unique_index_forecast.h"

class DryRunWriter final : public RecordWriter {
 public:
  // `forecast` stays owned by the caller, and must outlive the writer.
  DryRunWriter(RunTally* tally, UniqueIndexForecast& forecast)
      : RecordWriter(tally), forecast_(forecast) {}

 private:
  void Take(const Collection& collection, BsonDocument document,
            std::string_view failure_label, RecordTrace trace) override;
  void Note(std::string joined,
            std::unique_ptr<FailureRecord> failure) override;

  UniqueIndexForecast& forecast_;
};

#endif  // CREDIT_MIGRATE_MIGRATE_DRY_RUN_WRITER_H_
