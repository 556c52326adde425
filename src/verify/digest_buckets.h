// A fixed number of buckets, each chosen by a document's digest
// (verify/form_digest.h), that keep how many expected and found documents
// fall in it and the sum of their digests (mod 2^128). A bucket whose
// counts and sums are equal holds equal multisets of digests on both
// sides, but for a collision of the hash; one whose are not holds a
// difference for certain. Memory is the buckets alone, whatever the
// collection holds.
#ifndef CREDIT_MIGRATE_VERIFY_DIGEST_BUCKETS_H_
#define CREDIT_MIGRATE_VERIFY_DIGEST_BUCKETS_H_

#include <cstddef>
#include <cstdint>
#include <vector>

#include "verify/form_digest.h"

class DigestBuckets {
 public:
  static constexpr size_t kBuckets = 4096;

  DigestBuckets() : buckets_(kBuckets) {}

  // The low bits choose; the sums use all 128.
  static size_t BucketOf(FormDigest digest) {
    return static_cast<size_t>(digest) % kBuckets;
  }

  void Expect(FormDigest digest) {
    Side& side = buckets_[BucketOf(digest)].expected;
    side.count++;
    side.sum += digest;
  }
  void Find(FormDigest digest) {
    Side& side = buckets_[BucketOf(digest)].found;
    side.count++;
    side.sum += digest;
  }

  // Whether the bucket of `digest` holds the same on both sides.
  bool Agrees(FormDigest digest) const {
    return buckets_[BucketOf(digest)].agrees();
  }
  bool AllAgree() const {
    for (const Bucket& bucket : buckets_) {
      if (!bucket.agrees()) return false;
    }
    return true;
  }
  // Lets the buckets go, for a caller done with them: nothing may be
  // asked of them after.
  void Release() { std::vector<Bucket>().swap(buckets_); }

  // The found documents of the buckets that differ.
  size_t FoundWhereDiffering() const {
    size_t count = 0;
    for (const Bucket& bucket : buckets_) {
      if (!bucket.agrees()) count += bucket.found.count;
    }
    return count;
  }

 private:
  struct Side {
    FormDigest sum = 0;
    uint64_t count = 0;
    bool operator==(const Side&) const = default;
  };
  struct Bucket {
    Side expected;
    Side found;
    bool agrees() const { return expected == found; }
  };
  std::vector<Bucket> buckets_;
};

#endif  // CREDIT_MIGRATE_VERIFY_DIGEST_BUCKETS_H_
