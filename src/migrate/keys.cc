#include "migrate/keys.h"

#include <deque>

#include "migrate/logged_steps.h"
#include "migrate/models.h"
#include "store/database.h"

bool MigrateKeys(RecordWriter& writer) {
  const Collection old_keys = OpenCollection(OldDatabase, "keys");
  const Collection new_keys = OpenCollection(NewDatabase, "Keys");

  std::deque<KeyModelOld> keys;
  RunTally& tally = writer.tally();
  bool clean = ReadAllLogged(
      old_keys, &keys, "Failed to read keys, error:", "reading keys", &tally);

  writer.Log("Migrating", keys.size(), "keys");
  tally.BeginPhase("migrating keys", keys.size());
  for (const KeyModelOld& old_key : keys) {
    // A key needs at least two bytes to be redeemable.
    if (old_key.Key.size() < 2) {
      tally.keys_too_short++;
      tally.AdvancePhase();
      continue;
    }
    KeyModelNew key;
    key.Key = old_key.Key;
    key.CreditsAmount = old_key.Claims;
    writer.InsertRecord(new_keys, std::move(key),
                        "Failed to migrate key, error:");
    tally.AdvancePhase();
  }
  writer.Flush();
  return clean;
}
