#include "verify/document_comparison.h"

#include <algorithm>
#include <unordered_map>

#include "store/document_id.h"
#include "verify/canonical_document.h"
#include "verify/document_difference.h"

DocumentComparison::DocumentComparison(std::string collection, Digest digest)
    : collection_(std::move(collection)),
      digest_(digest != nullptr ? digest : &DigestOf),
      identity_field_(IdentityField(collection_)) {}

std::pair<size_t, size_t> DocumentComparison::FoundRange(
    FormDigest digest) const {
  auto range =
      std::equal_range(found_digests_.begin(), found_digests_.end(), digest);
  return {static_cast<size_t>(range.first - found_digests_.begin()),
          static_cast<size_t>(range.second - found_digests_.begin())};
}

void DocumentComparison::BeginDigestRead() {
  stage_ = Stage::kDigests;
  found_again_ = 0;
  // Exactly as many as the first read found there: no slack to grow into.
  found_digests_.reserve(buckets_.FoundWhereDiffering());
}

void DocumentComparison::BeginNamingRead() {
  stage_ = Stage::kNaming;
  std::sort(found_digests_.begin(), found_digests_.end());
  matched_at_.assign(found_digests_.size(), 0);
}

bool DocumentComparison::NeedsUnexpectedRead() const {
  return matched_ < found_digests_.size();
}

void DocumentComparison::BeginUnexpectedRead() {
  stage_ = Stage::kUnexpected;
  found_again_ = 0;
  if (identity_field_ != nullptr) {
    for (const Missing& missing : missing_) {
      std::string identity = IdentityOf(missing.form, identity_field_);
      if (!identity.empty()) missing_identities_.push_back(std::move(identity));
    }
    std::sort(missing_identities_.begin(), missing_identities_.end());
  }
}

void DocumentComparison::Expect(const bson_t& document,
                                const ExpectedSource& source) {
  if (old_collection_.empty()) old_collection_ = source.old_collection;
  const std::string form = CanonicalForm(document);
  const FormDigest digest = digest_(form);
  if (stage_ == Stage::kFirst) {
    expected_count_++;
    buckets_.Expect(digest);
    return;
  }
  if (stage_ != Stage::kNaming) return;
  if (buckets_.Agrees(digest)) {
    agreeing_++;
    return;
  }
  const auto [first, last] = FoundRange(digest);
  if (first < last && matched_at_[first] < last - first) {
    matched_at_[first]++;
    matched_++;
    return;
  }
  missing_.push_back(Missing{arena_.Copy(source.old_id),
                             arena_.Copy(source.discord_id), source.credits,
                             arena_.Copy(form)});
}

void DocumentComparison::Find(const bson_t& document) {
  if (stage_ == Stage::kFirst) {
    found_count_++;
    buckets_.Find(digest_(CanonicalForm(document)));
    return;
  }
  if (stage_ == Stage::kNaming || ++found_again_ > found_count_) return;
  const std::string form = CanonicalForm(document);
  const FormDigest digest = digest_(form);
  if (buckets_.Agrees(digest)) return;
  if (stage_ == Stage::kDigests) {
    if (found_digests_.size() < found_digests_.capacity()) {
      found_digests_.push_back(digest);
    }
    return;
  }
  // The unexpected read: of each digest, the first ones read are those
  // that matched.
  const auto [first, last] = FoundRange(digest);
  if (first < last && matched_at_[first] > 0) {
    matched_at_[first]--;
    return;
  }
  unexpected_.push_back(DocumentIdOf(document));
  std::string identity = IdentityOf(form, identity_field_);
  const bool may_pair = !identity.empty() &&
                        std::binary_search(missing_identities_.begin(),
                                           missing_identities_.end(), identity);
  unexpected_forms_.push_back(may_pair ? arena_.Copy(form)
                                       : std::string_view());
}

VerifiedCollection DocumentComparison::Result() {
  VerifiedCollection result;
  result.collection = collection_;
  result.expected = expected_count_;
  result.found = found_count_;
  if (stage_ == Stage::kFirst) {
    // Every bucket agreed: each document found matches one expected.
    result.matching = NeedsSecondReads() ? 0 : expected_count_;
    return result;
  }
  result.matching = agreeing_ + matched_;
  std::vector<FormDigest>().swap(found_digests_);
  std::vector<uint32_t>().swap(matched_at_);

  // How many of each side hold each identity, and the last one seen; only
  // identities held once on both sides make pairs.
  struct Side {
    size_t count = 0;
    size_t last = 0;
  };
  std::unordered_map<std::string, Side> missing_by_identity;
  std::unordered_map<std::string, Side> unexpected_by_identity;
  std::vector<std::string> missing_identity(missing_.size());
  for (size_t i = 0; i < unexpected_forms_.size(); i++) {
    if (unexpected_forms_[i].empty()) continue;
    Side& side = unexpected_by_identity[IdentityOf(unexpected_forms_[i],
                                                   identity_field_)];
    side.count++;
    side.last = i;
  }
  if (!unexpected_by_identity.empty()) {
    for (size_t i = 0; i < missing_.size(); i++) {
      std::string identity = IdentityOf(missing_[i].form, identity_field_);
      if (identity.empty() || !unexpected_by_identity.contains(identity)) {
        continue;
      }
      Side& side = missing_by_identity[identity];
      side.count++;
      side.last = i;
      missing_identity[i] = std::move(identity);
    }
  }

  std::vector<bool> paired(unexpected_.size(), false);
  for (size_t i = 0; i < missing_.size(); i++) {
    const Missing& missing = missing_[i];
    ExpectedSource expected{old_collection_, std::string(missing.old_id),
                            std::string(missing.discord_id), missing.credits};
    const std::string& identity = missing_identity[i];
    if (!identity.empty() && missing_by_identity.at(identity).count == 1) {
      const Side& found = unexpected_by_identity.at(identity);
      if (found.count == 1) {
        paired[found.last] = true;
        result.changed.push_back(ChangedDocument{
            std::move(expected), std::move(unexpected_[found.last]),
            DocumentDifferences(missing.form, unexpected_forms_[found.last])});
        continue;
      }
    }
    result.missing.push_back(std::move(expected));
  }
  if (result.changed.empty()) {
    result.unexpected = std::move(unexpected_);
  } else {
    for (size_t i = 0; i < unexpected_.size(); i++) {
      if (!paired[i]) result.unexpected.push_back(std::move(unexpected_[i]));
    }
  }
  unexpected_.clear();
  return result;
}
