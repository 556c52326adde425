// The two steps every migration repeats, each with its log line on failure:
// reading a whole old collection, and stamping and inserting one new record.
#ifndef CREDIT_MIGRATE_MIGRATE_LOGGED_STEPS_H_
#define CREDIT_MIGRATE_MIGRATE_LOGGED_STEPS_H_

#include <deque>
#include <string_view>

#include "base/instant.h"
#include "base/log.h"
#include "store/collection.h"

// Reads the collection into `records`; a failed read is logged as
// `failure_label` and its text, and the records read so far stand. Returns
// true when every document was read and decoded.
template <typename Record>
bool ReadAllLogged(const Collection& collection, std::deque<Record>* records,
                   std::string_view failure_label) {
  ReadReport report;
  Status read = GetAllEntriesCollection(collection, records, &report);
  if (!read.ok()) Log(failure_label, read);
  return read.ok() && report.undecodable == 0;
}

// Reads the clock twice (CreatedAt first) and inserts the record; a failed
// insert is logged as `failure_label` and its text. Returns true on success.
template <typename Record>
bool InsertStampedLogged(const Collection& collection, Record record,
                         std::string_view failure_label) {
  record.CreatedAt = NowInstant();
  record.UpdatedAt = NowInstant();
  Status inserted = InsertRecord(collection, record);
  if (!inserted.ok()) Log(failure_label, inserted);
  return inserted.ok();
}

#endif  // CREDIT_MIGRATE_MIGRATE_LOGGED_STEPS_H_
