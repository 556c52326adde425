#include "verify/owed_documents.h"

#include <algorithm>

#include "verify/canonical_document.h"

OwedDocuments OwedDocuments::Every(std::optional<size_t> expected) {
  OwedDocuments owed;
  owed.kind_ = Kind::kEvery;
  owed.expected_ = expected;
  return owed;
}

OwedDocuments OwedDocuments::Digests(Digest digest) {
  OwedDocuments owed;
  owed.kind_ = Kind::kDigests;
  owed.digest_ = digest != nullptr ? digest : &DigestOf;
  return owed;
}

void OwedDocuments::SortAndCollapse() {
  std::sort(digests_.begin(), digests_.end());
  size_t kept = 0;
  for (size_t first = 0; first < digests_.size();) {
    size_t last = first + 1;
    while (last < digests_.size() && digests_[last] == digests_[first]) last++;
    digests_[kept] = digests_[first];
    counts_.push_back(Counts{0, static_cast<uint32_t>(last - first)});
    kept++;
    first = last;
  }
  digests_.resize(kept);
  digests_.shrink_to_fit();
  counts_.shrink_to_fit();
}

std::optional<size_t> OwedDocuments::owed() const {
  switch (kind_) {
    case Kind::kNothing:
      return 0;
    case Kind::kEvery:
      return expected_;
    case Kind::kDigests: {
      size_t count = 0;
      for (const Counts& counts : counts_) count += counts.owed;
      return count + taken_;
    }
  }
  return 0;
}

bool OwedDocuments::Takes(const bson_t& document) {
  built_++;
  if (kind_ == Kind::kNothing) return false;
  if (kind_ == Kind::kDigests) {
    const FormDigest digest = digest_(CanonicalForm(document));
    const auto at = std::lower_bound(digests_.begin(), digests_.end(), digest);
    if (at == digests_.end() || *at != digest) return false;
    Counts& counts = counts_[static_cast<size_t>(at - digests_.begin())];
    if (counts.pass_over > 0) {
      counts.pass_over--;
      return false;
    }
    if (counts.owed == 0) return false;
    counts.owed--;
  }
  taken_++;
  return true;
}

size_t OwedDocuments::NotMet() const {
  switch (kind_) {
    case Kind::kNothing:
      return 0;
    case Kind::kEvery:
      return expected_ && *expected_ > built_ ? *expected_ - built_ : 0;
    case Kind::kDigests: {
      size_t count = 0;
      for (const Counts& counts : counts_) count += counts.owed;
      return count;
    }
  }
  return 0;
}
