#include "verify/found_digests.h"

#include <algorithm>
#include <cstring>

void FoundDigests::Sort() {
  std::sort(digests_.get(), digests_.get() + size_);
  counts_ = Allocate<uint32_t>(size_);
  std::memset(counts_.get(), 0, size_ * sizeof(uint32_t));
}

std::pair<size_t, size_t> FoundDigests::Range(FormDigest digest) const {
  const FormDigest* begin = digests_.get();
  auto range = std::equal_range(begin, begin + size_, digest);
  return {static_cast<size_t>(range.first - begin),
          static_cast<size_t>(range.second - begin)};
}

void FoundDigests::KeepUnmatched() {
  FormDigest* digests = digests_.get();
  uint32_t* counts = counts_.get();
  size_t kept = 0;
  for (size_t first = 0; first < size_;) {
    size_t last = first + 1;
    while (last < size_ && digests[last] == digests[first]) last++;
    if (counts[first] < last - first) {
      digests[kept] = digests[first];
      counts[kept] = counts[first];
      kept++;
    }
    first = last;
  }
  size_ = capacity_ = kept;
  Shrink(&digests_, kept);
  Shrink(&counts_, kept);
}
