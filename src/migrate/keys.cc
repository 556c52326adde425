#include "migrate/keys.h"

#include <string_view>

#include "migrate/models.h"
#include "migrate/old_database_check.h"
#include "migrate/streamed_migration.h"
#include "store/database.h"

bool MigrateKeys(RecordWriter& writer) {
  const Collection old_keys = OpenCollection(OldDatabase, "keys");
  const Collection new_keys = OpenCollection(NewDatabase, "Keys");
  RunTally& tally = writer.tally();
  bool clean = MigrateAsRead<KeyModelOld>(
      old_keys, "keys", "Failed to read keys, error:", writer,
      [&](KeyModelOld old_key, std::string_view old_id) {
        // A key needs at least two bytes to be redeemable.
        if (old_key.Key.size() < 2) {
          tally.keys_too_short++;
          return;
        }
        KeyModelNew key;
        key.Key = std::move(old_key.Key);
        key.CreditsAmount = old_key.Claims;
        writer.InsertRecord(new_keys, std::move(key),
                            "Failed to migrate key, error:",
                            RecordOrigin{old_keys.name, old_id, {}});
      },
      // Nothing read: is the old database there at all?
      &EndIfOldDatabaseMissing);
  writer.Flush();
  return clean;
}
