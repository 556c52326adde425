#include "migrate/keys.h"

#include <deque>
#include <string>

#include "migrate/logged_steps.h"
#include "migrate/models.h"
#include "migrate/old_database_check.h"
#include "store/database.h"

bool MigrateKeys(RecordWriter& writer) {
  const Collection old_keys = OpenCollection(OldDatabase, "keys");
  const Collection new_keys = OpenCollection(NewDatabase, "Keys");

  std::deque<KeyModelOld> keys;
  // Each key's _id, in step with `keys`, when the run reports failures.
  std::deque<std::string> key_ids;
  RunTally& tally = writer.tally();
  bool clean =
      ReadAllLogged(old_keys, &keys, &key_ids,
                    "Failed to read keys, error:", "reading keys", &tally);
  // Nothing read: is the old database there at all?
  if (clean && tally.Read(old_keys.name).documents == 0) {
    EndIfOldDatabaseMissing(&tally);
  }

  writer.Log("Migrating", keys.size(), "keys");
  tally.BeginPhase("migrating keys", keys.size());
  for (size_t i = 0; i < keys.size(); i++) {
    const KeyModelOld& old_key = keys[i];
    // A key needs at least two bytes to be redeemable.
    if (old_key.Key.size() < 2) {
      tally.keys_too_short++;
      tally.AdvancePhase();
      continue;
    }
    KeyModelNew key;
    key.Key = old_key.Key;
    key.CreditsAmount = old_key.Claims;
    writer.InsertRecord(
        new_keys, std::move(key), "Failed to migrate key, error:",
        RecordOrigin{old_keys.name,
                     i < key_ids.size() ? std::string_view(key_ids[i]) : "",
                     {}});
    tally.AdvancePhase();
  }
  writer.Flush();
  return clean;
}
