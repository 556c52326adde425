// The digests (verify/form_digest.h) of the found documents of the buckets
// that differ, and on the first of each run of equal ones a count: how many
// of them an expected document matched. Held in blocks of exactly the size
// foretold, from malloc, so that KeepUnmatched gives back what it drops
// where it lies (realloc shrinks in place) rather than copying what is
// kept beside it: after a doubled run this is one digest per document,
// and two copies at once would double the peak.
#ifndef CREDIT_MIGRATE_VERIFY_FOUND_DIGESTS_H_
#define CREDIT_MIGRATE_VERIFY_FOUND_DIGESTS_H_

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <new>
#include <utility>

#include "verify/form_digest.h"

class FoundDigests {
 public:
  // Room for `count`, and no more: Add refuses beyond it.
  void Reserve(size_t count) {
    digests_ = Allocate<FormDigest>(count);
    capacity_ = count;
    size_ = 0;
  }
  void Add(FormDigest digest) {
    if (size_ < capacity_) digests_.get()[size_++] = digest;
  }
  // Once every one is in: sorted, each count 0.
  void Sort();

  size_t size() const { return size_; }
  // The first of the digests equal to `digest`, and one past the last;
  // equal when there is none.
  std::pair<size_t, size_t> Range(FormDigest digest) const;
  uint32_t& CountAt(size_t index) { return counts_.get()[index]; }

  // Keeps one entry per run that has digests its count does not cover,
  // with that count, and drops the rest.
  void KeepUnmatched();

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

  std::unique_ptr<FormDigest, Free> digests_;
  std::unique_ptr<uint32_t, Free> counts_;
  size_t size_ = 0;
  size_t capacity_ = 0;
};

#endif  // CREDIT_MIGRATE_VERIFY_FOUND_DIGESTS_H_
