#include "migrate/keys.h"

#include <deque>

#include "base/instant.h"
#include "base/log.h"
#include "migrate/models.h"
#include "store/collection.h"
#include "store/database.h"

bool MigrateKeys() {
  const Collection old_keys = OpenCollection(OldDatabase, "keys");
  const Collection new_keys = OpenCollection(NewDatabase, "Keys");

  std::deque<KeyModelOld> keys;
  ReadReport report;
  Status read = GetAllEntriesCollection(old_keys, &keys, &report);
  if (!read.ok()) Log("Failed to read keys, error:", read);
  bool clean = read.ok() && report.undecodable == 0;

  Log("Migrating", keys.size(), "keys");
  for (const KeyModelOld& old_key : keys) {
    // A key needs at least two bytes to be redeemable.
    if (old_key.Key.size() < 2) continue;
    KeyModelNew key;
    key.Key = old_key.Key;
    key.CreditsAmount = old_key.Claims;
    key.CreatedAt = NowInstant();
    key.UpdatedAt = NowInstant();
    Status inserted = InsertRecord(new_keys, key);
    if (!inserted.ok()) {
      Log("Failed to migrate key, error:", inserted);
      clean = false;
    }
  }
  return clean;
}
