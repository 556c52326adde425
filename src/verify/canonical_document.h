// The form in which a new document is compared with what the old database
// implies: its BSON bytes without its _id (the first top-level one), and
// with the value of each stamp ("createdAt", "updatedAt") set to one fixed
// instant when, and only when, it is a datetime. The stamps hold the run's
// clock, which no verification can know; every other byte counts. Equal forms,
// equal documents: a field more or less, another order of the fields or another
// BSON type for a value all make the forms differ.
#ifndef CREDIT_MIGRATE_VERIFY_CANONICAL_DOCUMENT_H_
#define CREDIT_MIGRATE_VERIFY_CANONICAL_DOCUMENT_H_

#include <bson/bson.h>

#include <string>

// Whether a top-level key is one of the stamps ("createdAt", "updatedAt").
bool IsStamp(const char* key);

// The canonical form's bytes. A document libbson cannot walk keeps all its
// bytes behind a marker no walked document starts with, so it matches only
// its own copies.
std::string CanonicalForm(const bson_t& document);

#endif  // CREDIT_MIGRATE_VERIFY_CANONICAL_DOCUMENT_H_
