// How one found document differs from the expected document it stands for,
// field by field, both taken in their canonical form
// (verify/canonical_document.h): a value changed, a BSON type changed, a
// field missing, a field more, and the fields both hold in another order.
// Only top-level fields are told apart; a nested value that differs is one
// changed value. And what makes two documents of a collection stand for
// the same one: its identity field, a Key's "key" and the "discordId" of an
// Order, a Customer and a Bank balance.
#ifndef CREDIT_MIGRATE_VERIFY_DOCUMENT_DIFFERENCE_H_
#define CREDIT_MIGRATE_VERIFY_DOCUMENT_DIFFERENCE_H_

#include <bson/bson.h>

#include <string>
#include <string_view>
#include <vector>

#include "operator/verification_findings.h"

// The identity field of a new collection, or null for a collection that
// has none.
const char* IdentityField(std::string_view collection);

// The first top-level `field` of the canonical bytes as {"_id": value}
// bytes, type included, so that equal identities are equal strings; ""
// when there is none or the bytes cannot be walked.
std::string IdentityOf(std::string_view canonical, const char* field);

// The differences of `found` from `expected`, in the expected document's
// field order, then the fields more, then the order; none for equal forms.
// Bytes that cannot be walked differ as a whole: one value changed, with
// no field.
std::vector<FieldDifference> DocumentDifferences(std::string_view expected,
                                                 std::string_view found);

#endif  // CREDIT_MIGRATE_VERIFY_DOCUMENT_DIFFERENCE_H_
