#include "migrate/keys.h"

#include <deque>

#include "base/log.h"
#include "migrate/logged_steps.h"
#include "migrate/models.h"
#include "store/database.h"

bool MigrateKeys() {
  const Collection old_keys = OpenCollection(OldDatabase, "keys");
  const Collection new_keys = OpenCollection(NewDatabase, "Keys");

  std::deque<KeyModelOld> keys;
  bool clean = ReadAllLogged(old_keys, &keys, "Failed to read keys, error:");

  Log("Migrating", keys.size(), "keys");
  for (const KeyModelOld& old_key : keys) {
    // A key needs at least two bytes to be redeemable.
    if (old_key.Key.size() < 2) continue;
    KeyModelNew key;
    key.Key = old_key.Key;
    key.CreditsAmount = old_key.Claims;
    clean &= InsertStampedLogged(new_keys, std::move(key),
                                 "Failed to migrate key, error:");
  }
  return clean;
}
