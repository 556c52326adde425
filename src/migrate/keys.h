// The key migration: every old key that decodes and is at least two bytes
// long becomes a "Keys" document worth its claims in credits.
#ifndef CREDIT_MIGRATE_MIGRATE_KEYS_H_
#define CREDIT_MIGRATE_MIGRATE_KEYS_H_

#include "migrate/record_writer.h"

// Reads "keys" of OldDatabase as it goes (streamed_migration.h) and hands one
// KeyModelNew per redeemable key to `writer` for "Keys" of NewDatabase. Returns
// false when the read failed or a document could not be decoded (write failures
// are the writer's to count).
bool MigrateKeys(RecordWriter& writer);

#endif  // CREDIT_MIGRATE_MIGRATE_KEYS_H_
