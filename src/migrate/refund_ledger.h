// RefundLedger sums, per Discord ID, the credits refunded for orders that
// were still open, and writes them as "Bank" documents once all orders are
// done. IDs are compared byte for byte; the empty ID is an ID.
#ifndef CREDIT_MIGRATE_MIGRATE_REFUND_LEDGER_H_
#define CREDIT_MIGRATE_MIGRATE_REFUND_LEDGER_H_

#include <cstdint>
#include <deque>
#include <string>
#include <string_view>
#include <unordered_map>

#include "migrate/record_writer.h"
#include "store/database.h"

class RefundLedger {
 public:
  // Adds `amount` to the ID's sum, creating the entry when absent. A sum
  // that would leave the signed 64-bit range marks the entry out of range.
  void AddCredits(std::string_view discord_id, int64_t amount);
  // Records a credit that could not itself be computed in 64 bits.
  void AddOutOfRangeCredit(std::string_view discord_id);

  // Logs "Refunding" and hands one BankModelNew per entry for `bank` to
  // `writer`, in the order the IDs first got credits. An entry out of range
  // is logged as a failure and not written. Returns false when an entry was
  // out of range (write failures are the writer's to count).
  bool WriteBankRecords(const Collection& bank, RecordWriter& writer) const;

 private:
  struct Entry {
    std::string discord_id;
    int64_t sum = 0;
    bool out_of_range = false;
  };
  Entry& EntryFor(std::string_view discord_id);

  // A deque never moves its elements, so the index can point into them.
  std::deque<Entry> entries_;
  std::unordered_map<std::string_view, Entry*> index_;
};

#endif  // CREDIT_MIGRATE_MIGRATE_REFUND_LEDGER_H_
