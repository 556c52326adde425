// What a resume owes one new collection, as its comparison found it
// (verify/document_comparison.h), without a copy of any document: the
// resume builds the documents again from the old collections, and each one
// built is tested here, in the old database's read order. It owes:
//   - nothing, when the collection is exact;
//   - every expected document, when the collection holds nothing; how
//     many there are is known when the comparison read the old collection
//     that implies them, and otherwise counted as they are built;
//   - otherwise, the digests (verify/form_digest.h) of the expected
//     documents without a match: one entry per distinct digest, 16 bytes
//     and two counts. Of equal expected documents, the first ones have the
//     matches (an interrupted run wrote them), so each digest keeps how
//     many of it to pass over before those owed.
// Should the old collections have changed since the comparison, a document
// owed that is not built again stays owed (NotMet), and one built that
// was not owed is not taken.
#ifndef CREDIT_MIGRATE_VERIFY_OWED_DOCUMENTS_H_
#define CREDIT_MIGRATE_VERIFY_OWED_DOCUMENTS_H_

#include <bson/bson.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "verify/form_digest.h"

class OwedDocuments {
 public:
  using Digest = FormDigest (*)(std::string_view bytes);

  // Nothing owed.
  OwedDocuments() = default;
  // Every document expected: `expected` of them, or not known.
  static OwedDocuments Every(std::optional<size_t> expected);
  // The digests to be added (Add, then Seal); `digest` as the
  // comparison's.
  static OwedDocuments Digests(Digest digest);

  // An expected document without a match, in read order.
  void Add(FormDigest digest) { digests_.push_back(digest); }
  // Once every one is added: `matched(digest)` is how many equal expected
  // documents have a match.
  template <typename Matched>
  void Seal(Matched matched) {
    SortAndCollapse();
    for (size_t i = 0; i < digests_.size(); i++) {
      counts_[i].pass_over = static_cast<uint32_t>(matched(digests_[i]));
    }
  }

  bool nothing() const { return kind_ == Kind::kNothing; }
  bool every() const { return kind_ == Kind::kEvery; }
  // The documents owed, where known: every one expected, or those added.
  std::optional<size_t> owed() const;

  // One document built again: whether it is owed, and so to be inserted.
  bool Takes(const bson_t& document);
  size_t built() const { return built_; }
  size_t taken() const { return taken_; }
  // The documents owed that no document built again stood for.
  size_t NotMet() const;

 private:
  enum class Kind { kNothing, kEvery, kDigests };
  struct Counts {
    uint32_t pass_over = 0;  // equal ones already there, still to meet
    uint32_t owed = 0;       // still to take
  };

  // Sorts the digests added and keeps each once, with how many were.
  void SortAndCollapse();

  Kind kind_ = Kind::kNothing;
  Digest digest_ = nullptr;
  std::optional<size_t> expected_;
  // Sorted and distinct once sealed, each with its counts.
  std::vector<FormDigest> digests_;
  std::vector<Counts> counts_;
  size_t built_ = 0;
  size_t taken_ = 0;
};

#endif  // CREDIT_MIGRATE_VERIFY_OWED_DOCUMENTS_H_
