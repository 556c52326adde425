// The key migration: every usable key of the old "keys" collection becomes a
// document of the new "Keys" collection, its claims copied as credits.
#ifndef CREDIT_MIGRATE_MIGRATE_KEYS_H_
#define CREDIT_MIGRATE_MIGRATE_KEYS_H_

// Reads OldDatabase's "keys", inserts into NewDatabase's "Keys", and logs
// every failure as it goes. Returns true when nothing failed: every document
// read and decoded, every insert confirmed.
bool MigrateKeys();

#endif  // CREDIT_MIGRATE_MIGRATE_KEYS_H_
