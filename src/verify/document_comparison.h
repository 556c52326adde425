// The comparison of one new collection, as multisets: the documents the
// old database implies (expected) against those the collection holds
// (found), each taken in its canonical form (verify/canonical_document.h).
// A found document matches an expected one with the same form; each
// expected document matches at most one found document.
//
// A missing and an unexpected document that share the collection's
// identity (verify/document_difference.h), when they are the only ones of
// it on each side, are one changed document, with its field differences.
//
// Memory grows with the expected documents (one copy of each distinct
// form, and where each one comes from, packed into a ByteArena) and with
// the found documents that match none (their _ids): a found document that
// matches is counted and dropped. An unexpected one's form is kept only
// when, as it is read, an expected document of its identity is still
// unmatched: no other can become half of a pair, so a doubled collection
// keeps none. Forms are found by their hash and then
// compared byte for byte, so that no collision can hide a difference.
#ifndef CREDIT_MIGRATE_VERIFY_DOCUMENT_COMPARISON_H_
#define CREDIT_MIGRATE_VERIFY_DOCUMENT_COMPARISON_H_

#include <bson/bson.h>

#include <cstddef>
#include <cstdint>
#include <deque>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "operator/verification_findings.h"
#include "verify/byte_arena.h"

class DocumentComparison {
 public:
  using Hash = uint64_t (*)(std::string_view bytes);

  // `hash` is for the tests, which make forms collide.
  explicit DocumentComparison(std::string collection, Hash hash = nullptr);
  DocumentComparison(const DocumentComparison&) = delete;
  DocumentComparison& operator=(const DocumentComparison&) = delete;

  // An expected document, in the old database's read order. The expected
  // documents of one collection come from one old collection, or none.
  void Expect(const bson_t& document, const ExpectedSource& source);
  // A document the collection holds, in the order read. Call once every
  // expected document is in.
  void Find(const bson_t& document);

  // The figures and the differences. Where several expected documents are
  // equal and only some are found, the missing ones are the last in read
  // order: an interrupted run wrote the first ones.
  VerifiedCollection Result() const;

  const std::string& collection() const { return collection_; }

 private:
  static constexpr uint32_t kNone = UINT32_MAX;

  // The expected documents of one canonical form.
  struct Form {
    uint64_t hash;
    std::string_view bytes;
    uint32_t first;  // its first source; the others follow by `next`
    uint32_t last;
    uint32_t count = 1;
    uint32_t matched = 0;
  };
  // Where one expected document comes from, packed.
  struct Source {
    std::string_view old_id;
    std::string_view discord_id;
    int64_t credits;
    uint32_t next;  // the next source of the same form, in read order
  };

  // The form equal to `bytes`, or kNone.
  uint32_t FindForm(uint64_t hash, std::string_view bytes) const;
  void Grow();
  // Whether a form of this identity still has an unmatched document.
  bool AwaitsIdentity(const std::string& identity);

  const std::string collection_;
  const Hash hash_;
  std::string old_collection_;
  ByteArena arena_;
  // Deques, which grow without copying what they hold.
  std::deque<Form> forms_;
  std::deque<Source> sources_;  // in read order
  // Open addressing: indexes into forms_, kNone for a free slot; never
  // more than half full.
  std::vector<uint32_t> slots_;
  size_t found_count_ = 0;
  size_t matching_ = 0;
  std::vector<std::string> unexpected_;
  // In step with unexpected_: its canonical form, or empty when it can be
  // no half of a pair.
  std::vector<std::string_view> unexpected_forms_;
  const char* const identity_field_;
  // Every form by the hash of its identity, sorted; made at the first
  // unexpected document, as an exact collection needs none.
  std::vector<std::pair<uint64_t, uint32_t>> forms_by_identity_;
  bool identities_indexed_ = false;
};

#endif  // CREDIT_MIGRATE_VERIFY_DOCUMENT_COMPARISON_H_
