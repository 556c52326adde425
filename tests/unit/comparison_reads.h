// Drives a DocumentComparison through every read a verification makes of
// it, each side given whole in read order, as the verification reads the
// databases again.
#ifndef CREDIT_MIGRATE_TESTS_UNIT_COMPARISON_READS_H_
#define CREDIT_MIGRATE_TESTS_UNIT_COMPARISON_READS_H_

#include <utility>
#include <vector>

#include "verify/document_comparison.h"
#include "wire/bson_owner.h"

struct ExpectedDocument {
  BsonDocument document;
  ExpectedSource source;
};

inline void ReadAll(DocumentComparison* comparison,
                    const std::vector<ExpectedDocument>& expected,
                    const std::vector<BsonDocument>& found) {
  auto expect = [&] {
    for (const ExpectedDocument& each : expected) {
      comparison->Expect(*each.document.get(), each.source);
    }
  };
  auto find = [&] {
    for (const BsonDocument& each : found) comparison->Find(*each.get());
  };
  expect();
  find();
  if (comparison->SettleFirstReads()) {
    comparison->BeginDigestRead();
    find();
    comparison->BeginNamingRead();
    expect();
    if (comparison->EndNamingRead()) {
      comparison->BeginUnexpectedRead();
      find();
      comparison->EndUnexpectedRead();
    }
  }
}

inline VerifiedCollection CompareAll(
    DocumentComparison* comparison,
    const std::vector<ExpectedDocument>& expected,
    const std::vector<BsonDocument>& found) {
  ReadAll(comparison, expected, found);
  return comparison->Result();
}

#endif  // CREDIT_MIGRATE_TESTS_UNIT_COMPARISON_READS_H_
