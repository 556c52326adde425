#include "verify/found_digests.h"

#include <algorithm>
#include <cstring>

void FoundDigests::Fold() {
  FormDigest* digests = digests_.get();
  std::sort(digests, digests + size_);
  documents_ = size_;
  size_t entries = 0;
  for (size_t i = 0; i < size_; i++) {
    if (i == 0 || digests[i] != digests[i - 1]) entries++;
  }
  found_ = Allocate<uint32_t>(entries);
  uint32_t* found = found_.get();
  size_t entry = 0;
  for (size_t first = 0; first < size_;) {
    size_t last = first + 1;
    while (last < size_ && digests[last] == digests[first]) last++;
    digests[entry] = digests[first];
    found[entry] = static_cast<uint32_t>(last - first);
    entry++;
    first = last;
  }
  size_ = capacity_ = entries;
  Shrink(&digests_, entries);
  matched_ = Allocate<uint32_t>(entries);
  std::memset(matched_.get(), 0, entries * sizeof(uint32_t));
}

size_t FoundDigests::EntryOf(FormDigest digest) const {
  const FormDigest* begin = digests_.get();
  const FormDigest* at = std::lower_bound(begin, begin + size_, digest);
  return at != begin + size_ && *at == digest ? static_cast<size_t>(at - begin)
                                              : size_;
}

bool FoundDigests::Match(FormDigest digest) {
  const size_t entry = EntryOf(digest);
  if (entry == size_ || matched_.get()[entry] == found_.get()[entry]) {
    return false;
  }
  matched_.get()[entry]++;
  return true;
}

void FoundDigests::KeepUnmatched() {
  FormDigest* digests = digests_.get();
  const uint32_t* found = found_.get();
  uint32_t* matched = matched_.get();
  size_t kept = 0;
  for (size_t entry = 0; entry < size_; entry++) {
    if (matched[entry] < found[entry]) {
      digests[kept] = digests[entry];
      matched[kept] = matched[entry];
      kept++;
    }
  }
  size_ = capacity_ = kept;
  found_.reset();
  Shrink(&digests_, kept);
  Shrink(&matched_, kept);
}

bool FoundDigests::TakeUnmatched(FormDigest digest) {
  const size_t entry = EntryOf(digest);
  if (entry == size_) return false;
  uint32_t& matched = matched_.get()[entry];
  if (matched > 0) {
    matched--;
    return false;
  }
  return true;
}
