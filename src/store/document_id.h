// A document's _id, carried past the document itself: the bytes of a
// one-element document {"_id": value}, which the layers without the driver
// hold as a plain string and the run report shows as it is.
#ifndef CREDIT_MIGRATE_STORE_DOCUMENT_ID_H_
#define CREDIT_MIGRATE_STORE_DOCUMENT_ID_H_

#include <bson/bson.h>

#include <string>

// The _id of `document`, or "" when it has none at its top level.
std::string DocumentIdOf(const bson_t& document);

// `id` as the _id of a one-element document.
std::string DocumentIdFrom(const bson_value_t& id);

#endif  // CREDIT_MIGRATE_STORE_DOCUMENT_ID_H_
