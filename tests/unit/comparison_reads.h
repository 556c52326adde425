// Drives a DocumentComparison through every read a verification makes of
// it, each side given whole in read order, as the verification reads the
// databases again.
#ifndef CREDIT_MIGRATE_TESTS_UNIT_COMPARISON_READS_H_
#define CREDIT_MIGRATE_TESTS_UNIT_COMPARISON_READS_H_

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "operator/verification_report.h"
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

// A comparison's named differences as text, for tables: the old _ids of
// the missing documents, the own _ids of the unexpected ones, and
// "old _id > own _id" of each changed one.
struct NamedDifferences {
  std::vector<std::string> missing, unexpected, changed;
};

inline NamedDifferences NameDifferences(const VerifiedCollection& result) {
  NamedDifferences named;
  for (const ExpectedSource& source : result.missing) {
    named.missing.push_back(IdJson(source.old_id));
  }
  for (std::string_view id : result.unexpected) {
    named.unexpected.push_back(IdJson(std::string(id)));
  }
  for (const ChangedDocument& changed : result.changed) {
    named.changed.push_back(IdJson(changed.source.old_id) + " > " +
                            IdJson(changed.id));
  }
  return named;
}

#endif  // CREDIT_MIGRATE_TESTS_UNIT_COMPARISON_READS_H_
