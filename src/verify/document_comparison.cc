#include "verify/document_comparison.h"

#include <algorithm>

#include "store/document_id.h"
#include "verify/canonical_document.h"

void DocumentComparison::Expect(const bson_t& document, ExpectedSource source) {
  Sources& equal = expected_[CanonicalForm(document)];
  equal.sources.emplace_back(expected_count_++, std::move(source));
}

void DocumentComparison::Find(const bson_t& document) {
  found_count_++;
  auto equal = expected_.find(CanonicalForm(document));
  if (equal != expected_.end() &&
      equal->second.matched < equal->second.sources.size()) {
    equal->second.matched++;
    matching_++;
    return;
  }
  unexpected_.push_back(DocumentIdOf(document));
}

VerifiedCollection DocumentComparison::Result() const {
  VerifiedCollection result;
  result.collection = collection_;
  result.expected = expected_count_;
  result.found = found_count_;
  result.matching = matching_;
  result.unexpected = unexpected_;
  std::vector<const std::pair<size_t, ExpectedSource>*> missing;
  for (const auto& [form, equal] : expected_) {
    for (size_t i = equal.matched; i < equal.sources.size(); i++) {
      missing.push_back(&equal.sources[i]);
    }
  }
  std::sort(missing.begin(), missing.end(),
            [](const auto* a, const auto* b) { return a->first < b->first; });
  result.missing.reserve(missing.size());
  for (const auto* source : missing) result.missing.push_back(source->second);
  return result;
}
