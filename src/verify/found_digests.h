// The digests (verify/form_digest.h) of the found documents of the buckets
// that differ, taken in three steps: added as the collection is read (16
// bytes a document), folded once it is read into one entry per distinct
// digest with how many documents carry it (24 bytes an entry, for the
// count and the matches), matched against the expected documents, and
// then cut down to the digests with documents left unmatched (20 bytes an
// entry). After a doubled run every digest is there twice, so folding
// halves what the naming read holds.
//
// Held in blocks of exactly the size foretold, from malloc, so that what
// is dropped is given back where it lies (realloc shrinks in place) rather
// than copied beside what is kept: two copies at once would double the
// peak.
#ifndef CREDIT_MIGRATE_VERIFY_FOUND_DIGESTS_H_
#define CREDIT_MIGRATE_VERIFY_FOUND_DIGESTS_H_

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <new>

#include "verify/form_digest.h"

class FoundDigests {
 public:
  // Room for `count`, and no more: Add refuses beyond it.
  void Reserve(size_t count) {
    digests_ = Allocate<FormDigest>(count);
    capacity_ = count;
    size_ = documents_ = 0;
    found_.reset();
    matched_.reset();
  }
  void Add(FormDigest digest) {
    if (size_ < capacity_) digests_.get()[size_++] = digest;
  }
  // Once every one is in: sorted, equal ones folded into one entry with
  // their count, none matched yet.
  void Fold();

  // How many documents were added.
  size_t documents() const { return documents_; }

  // In the naming read: takes a found document of `digest` that no
  // expected document matched yet, if one is left.
  bool Match(FormDigest digest);

  // Before KeepUnmatched: how many found documents of `digest` an
  // expected document matched.
  size_t MatchedOf(FormDigest digest) const {
    const size_t entry = EntryOf(digest);
    return entry == size_ ? 0 : matched_.get()[entry];
  }

  // After the naming read: keeps only the digests with documents left
  // unmatched, each with how many of its documents were matched.
  void KeepUnmatched();

  // In the read after that, for each found document in the order read:
  // whether it is one left unmatched. Of each digest the first ones read
  // are those that matched; a digest no longer kept matched in full.
  bool TakeUnmatched(FormDigest digest);

 private:
  struct Free {
    void operator()(void* block) const { std::free(block); }
  };
  template <typename T>
  static std::unique_ptr<T, Free> Allocate(size_t count) {
    void* block = std::malloc(count == 0 ? 1 : count * sizeof(T));
    if (block == nullptr) throw std::bad_alloc();
    return std::unique_ptr<T, Free>(static_cast<T*>(block));
  }
  template <typename T>
  static void Shrink(std::unique_ptr<T, Free>* block, size_t count) {
    void* smaller =
        std::realloc(block->get(), count == 0 ? 1 : count * sizeof(T));
    if (smaller != nullptr) {
      (void)block->release();
      block->reset(static_cast<T*>(smaller));
    }
  }
  // The entry of `digest`, or size_ when there is none.
  size_t EntryOf(FormDigest digest) const;

  std::unique_ptr<FormDigest, Free> digests_;
  // Per entry once folded: how many documents carry its digest (until
  // KeepUnmatched), and how many of them an expected document matched.
  std::unique_ptr<uint32_t, Free> found_;
  std::unique_ptr<uint32_t, Free> matched_;
  size_t size_ = 0;  // digests added, then entries
  size_t capacity_ = 0;
  size_t documents_ = 0;
};

#endif  // CREDIT_MIGRATE_VERIFY_FOUND_DIGESTS_H_
