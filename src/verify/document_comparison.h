// The comparison of one new collection, as multisets: the documents the
// old database implies (expected) against those the collection holds
// (found), each taken in its canonical form (verify/canonical_document.h).
// A found document matches an expected one with the same form; each
// expected document matches at most one found document.
//
// Memory grows with the expected documents (one copy of each distinct
// form, and where each one comes from) and with the found documents that
// match none (their _ids): a found document that matches is counted and
// dropped. Forms are kept whole, not as hashes alone, so that no collision
// can hide a difference.
#ifndef CREDIT_MIGRATE_VERIFY_DOCUMENT_COMPARISON_H_
#define CREDIT_MIGRATE_VERIFY_DOCUMENT_COMPARISON_H_

#include <bson/bson.h>

#include <cstddef>
#include <string>
#include <unordered_map>
#include <vector>

#include "operator/verification_findings.h"

class DocumentComparison {
 public:
  explicit DocumentComparison(std::string collection)
      : collection_(std::move(collection)) {}

  // An expected document, in the old database's read order.
  void Expect(const bson_t& document, ExpectedSource source);
  // A document the collection holds, in the order read. Call once every
  // expected document is in.
  void Find(const bson_t& document);

  // The figures and the differences. Where several expected documents are
  // equal and only some are found, the missing ones are the last in read
  // order: an interrupted run wrote the first ones.
  VerifiedCollection Result() const;

  const std::string& collection() const { return collection_; }

 private:
  struct Sources {
    // Positions in read order, each with where it comes from.
    std::vector<std::pair<size_t, ExpectedSource>> sources;
    size_t matched = 0;
  };

  const std::string collection_;
  std::unordered_map<std::string, Sources> expected_;
  size_t expected_count_ = 0;
  size_t found_count_ = 0;
  size_t matching_ = 0;
  std::vector<std::string> unexpected_;
};

#endif  // CREDIT_MIGRATE_VERIFY_DOCUMENT_COMPARISON_H_
