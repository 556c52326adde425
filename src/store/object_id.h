// Fresh ObjectIds for inserted documents: 4 bytes of Unix seconds
// (big-endian), 5 bytes drawn once per process from the system's
// cryptographic random source, and a 3-byte big-endian counter that starts
// at a random value and grows by one per identifier. Safe to call from any
// thread: each identifier takes its counter value with one atomic step.
#ifndef CREDIT_MIGRATE_STORE_OBJECT_ID_H_
#define CREDIT_MIGRATE_STORE_OBJECT_ID_H_

#include <bson/bson.h>

#include <array>
#include <cstdint>

bson_oid_t NewObjectId();

// The byte layout shared by every identifier; only the low 24 bits of
// `counter` are used.
bson_oid_t ComposeObjectId(uint32_t seconds,
                           const std::array<uint8_t, 5>& process_unique,
                           uint32_t counter);

#endif  // CREDIT_MIGRATE_STORE_OBJECT_ID_H_
