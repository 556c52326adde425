// What a verification (--verify) found, per new collection: the documents
// the old database implies, those the new one holds, how many match, and
// each difference named. Filled by the verification, read by its log lines,
// its report section and its closing summary. An _id, and any other value
// shown, is held as the bytes of a one-element document {"_id": value}, as
// the run's tally holds them.
#ifndef CREDIT_MIGRATE_OPERATOR_VERIFICATION_FINDINGS_H_
#define CREDIT_MIGRATE_OPERATOR_VERIFICATION_FINDINGS_H_

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "operator/id_list.h"

// Where an expected document comes from: an old document (its collection
// and _id), which for a customer is the first order of its Discord ID; a
// bank balance comes from no one document, and is told by its Discord ID
// and the credits expected.
struct ExpectedSource {
  std::string old_collection;  // empty for a bank balance
  std::string old_id;
  std::string discord_id;  // a customer's or a bank balance's
  int64_t credits = 0;     // a bank balance's
};

// One way in which a found document differs from the expected one it stands
// for. A datetime stamp ("createdAt", "updatedAt") holds the run's clock,
// which no verification knows: its value is never shown, only its type.
struct FieldDifference {
  enum class Kind {
    kValueChanged,  // same type, another value
    kTypeChanged,   // another BSON type
    kFieldMissing,  // expected, not found
    kFieldMore,     // found, not expected
    kOrderDiffers,  // the fields both hold, in another order
  };
  Kind kind = Kind::kValueChanged;
  std::string field;  // none for kOrderDiffers
  // Type names as MongoDB's $type spells them ("int", "long", "string"),
  // and the values; empty where the document has none, or a stamp's.
  std::string expected_type;
  std::string expected_value;
  std::string found_type;
  std::string found_value;
  // kOrderDiffers: every field of each document, in its order, _id aside.
  std::vector<std::string> expected_order;
  std::vector<std::string> found_order;
};

// A missing and an unexpected document that share the collection's
// identity (a Key's "key", the "discordId" of the others), shown as one
// difference: where the expected one comes from, the found one's _id, and
// how they differ.
struct ChangedDocument {
  ExpectedSource source;
  std::string id;
  std::vector<FieldDifference> differences;
};

struct VerifiedCollection {
  std::string collection;
  size_t expected = 0;
  size_t found = 0;
  size_t matching = 0;
  // Expected documents without a match, in the old database's read order.
  std::vector<ExpectedSource> missing;
  // _ids of the documents found without a match, in the order read.
  IdList unexpected;
  // Pairs of the two, taken out of both lists, in the read order of the
  // expected ones.
  std::vector<ChangedDocument> changed;
  // The read of the collection stopped on this failure; the documents
  // before it were compared. The expected documents that matched none of
  // them were not checked: they are counted here, not named missing.
  bool read_failed = false;
  std::string read_failure;
  size_t not_checked = 0;
  // False when the database has no collection of this name (a misspelled
  // DATABASE_NEW, or one the run never wrote).
  bool exists = true;
};

// A new collection whose document count changed while a comparison read
// it: another process was writing.
struct CountChange {
  std::string collection;
  int64_t before = 0;
  int64_t after = 0;
};

struct VerificationFindings {
  // Keys, Order, Customer and Bank, in that order.
  std::vector<VerifiedCollection> collections;
  // A read of either database failed: what was compared stands, but the
  // verdict cannot be "exact".
  bool incomplete = false;
  // Counts that changed while the new collections were read; then the
  // verdict is incomplete too.
  std::vector<CountChange> written_while_read;

  size_t differences() const {
    size_t count = 0;
    for (const VerifiedCollection& collection : collections) {
      count += collection.missing.size() + collection.unexpected.size() +
               collection.changed.size();
    }
    return count;
  }
  // 0 exact, 1 differs, 3 incomplete.
  int exit_status() const {
    if (incomplete) return 3;
    return differences() == 0 ? 0 : 1;
  }
};

#endif  // CREDIT_MIGRATE_OPERATOR_VERIFICATION_FINDINGS_H_
