#include "migrate/refund_ledger.h"

#include "migrate/models.h"

RefundLedger::Entry& RefundLedger::EntryFor(std::string_view discord_id) {
  auto found = index_.find(discord_id);
  if (found != index_.end()) return *found->second;
  Entry& entry = entries_.emplace_back(Entry{std::string(discord_id)});
  index_.emplace(entry.discord_id, &entry);
  return entry;
}

void RefundLedger::AddCredits(std::string_view discord_id, int64_t amount) {
  Entry& entry = EntryFor(discord_id);
  if (entry.out_of_range) return;
  int64_t sum = 0;
  if (__builtin_add_overflow(entry.sum, amount, &sum)) {
    entry.out_of_range = true;
    return;
  }
  entry.sum = sum;
}

void RefundLedger::AddOutOfRangeCredit(std::string_view discord_id) {
  EntryFor(discord_id).out_of_range = true;
}

bool RefundLedger::WriteBankRecords(const Collection& bank,
                                    RecordWriter& writer) const {
  bool clean = true;
  RunTally& tally = writer.tally();
  tally.BeginPhase("writing bank records", entries_.size());
  for (const Entry& entry : entries_) {
    if (entry.out_of_range) {
      writer.LogFailure(bank, entry.discord_id,
                        "Failed to migrate bank, error:",
                        "credit sum out of range for", entry.discord_id);
      clean = false;
      tally.bank_out_of_range++;
    } else {
      tally.bank_records++;
      tally.bank_credits += entry.sum;
      writer.Log("Refunding", entry.sum, "credits for", entry.discord_id);
      BankModelNew record;
      record.DiscordID = entry.discord_id;
      record.Credits = entry.sum;
      writer.InsertRecord(bank, std::move(record),
                          "Failed to migrate bank, error:",
                          RecordOrigin{{}, {}, entry.discord_id, entry.sum});
    }
    tally.AdvancePhase();
  }
  return clean;
}
