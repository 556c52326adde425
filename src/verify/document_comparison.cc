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

void DocumentComparison::Owe(bool expected_read) {
  owing_ = true;
  expected_read_ = expected_read;
  owed_ = OwedDocuments::Digests(digest_);
}

bool DocumentComparison::SettleFirstReads() {
  if (owing_ && found_count_ == 0) {
    owes_every_ = true;
    return false;
  }
  // Found where nothing was counted, with nothing read to compare it
  // with: a writer came between the count and the read, which the caller
  // tells.
  if (!expected_read_) return false;
  return !buckets_.AllAgree();
}

void DocumentComparison::BeginDigestRead() {
  stage_ = Stage::kDigests;
  found_again_ = 0;
  // Exactly as many as the first read found there: no slack to grow into.
  found_digests_.Reserve(buckets_.FoundWhereDiffering());
}

void DocumentComparison::BeginNamingRead() {
  stage_ = Stage::kNaming;
  found_digests_.Fold();
}

bool DocumentComparison::EndNamingRead() {
  if (owing_) {
    // An owed digest's found documents all match equal expected ones.
    owed_.Seal(
        [this](FormDigest digest) { return found_digests_.MatchedOf(digest); });
  }
  if (matched_ < found_digests_.documents()) {
    found_digests_.KeepUnmatched();
    return true;
  }
  found_digests_ = FoundDigests();
  return false;
}

void DocumentComparison::BeginUnexpectedRead() {
  stage_ = Stage::kUnexpected;
  found_again_ = 0;
  // As many as are left unmatched, most of them ObjectIds.
  unexpected_.reserve_object_ids(found_digests_.documents() - matched_);
  if (identity_field_ != nullptr) {
    for (const Missing& missing : missing_) {
      std::string identity = IdentityOf(missing.form, identity_field_);
      if (!identity.empty()) missing_identities_.push_back(std::move(identity));
    }
    std::sort(missing_identities_.begin(), missing_identities_.end());
  }
}

void DocumentComparison::EndUnexpectedRead() {
  found_digests_ = FoundDigests();
  missing_identities_ = std::vector<std::string>();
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
  if (found_digests_.Match(digest)) {
    matched_++;
    return;
  }
  if (owing_) {
    owed_.Add(digest);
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
    found_digests_.Add(digest);
    return;
  }
  if (!found_digests_.TakeUnmatched(digest)) return;
  unexpected_.push_back(DocumentIdOf(document));
  std::string identity = IdentityOf(form, identity_field_);
  const bool may_pair = !identity.empty() &&
                        std::binary_search(missing_identities_.begin(),
                                           missing_identities_.end(), identity);
  if (may_pair) {
    unexpected_forms_.emplace_back(unexpected_.size() - 1, arena_.Copy(form));
  }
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
  found_digests_ = FoundDigests();

  // How many of each side hold each identity, and the last one seen; only
  // identities held once on both sides make pairs.
  struct Side {
    size_t count = 0;
    size_t last = 0;
    std::string_view form;  // of the last one, an unexpected one's
  };
  std::unordered_map<std::string, Side> missing_by_identity;
  std::unordered_map<std::string, Side> unexpected_by_identity;
  std::vector<std::string> missing_identity(missing_.size());
  for (const auto& [index, form] : unexpected_forms_) {
    Side& side = unexpected_by_identity[IdentityOf(form, identity_field_)];
    side.count++;
    side.last = index;
    side.form = form;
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

  // The pairs first, by position in each list; the unexpected ones are
  // packed, so they are walked once for the ids of the pairs.
  constexpr size_t kUnpaired = SIZE_MAX;
  std::vector<size_t> pair_of(missing_.size(), kUnpaired);
  std::vector<std::string_view> pair_form(missing_.size());
  std::vector<bool> paired(unexpected_.size(), false);
  for (size_t i = 0; i < missing_.size(); i++) {
    const std::string& identity = missing_identity[i];
    if (identity.empty() || missing_by_identity.at(identity).count != 1) {
      continue;
    }
    const Side& found = unexpected_by_identity.at(identity);
    if (found.count == 1) {
      pair_of[i] = found.last;
      pair_form[i] = found.form;
      paired[found.last] = true;
    }
  }
  std::unordered_map<size_t, std::string> paired_ids;
  if (std::find(paired.begin(), paired.end(), true) == paired.end()) {
    result.unexpected = std::move(unexpected_);
  } else {
    size_t index = 0;
    for (std::string_view id : unexpected_) {
      if (paired[index]) {
        paired_ids.emplace(index, id);
      } else {
        result.unexpected.push_back(id);
      }
      index++;
    }
  }
  unexpected_ = IdList();

  for (size_t i = 0; i < missing_.size(); i++) {
    const Missing& missing = missing_[i];
    ExpectedSource expected{old_collection_, std::string(missing.old_id),
                            std::string(missing.discord_id), missing.credits};
    if (pair_of[i] == kUnpaired) {
      result.missing.push_back(std::move(expected));
      continue;
    }
    result.changed.push_back(ChangedDocument{
        std::move(expected), std::move(paired_ids.at(pair_of[i])),
        DocumentDifferences(missing.form, pair_form[i])});
  }
  return result;
}

VerifiedCollection DocumentComparison::Figures() {
  VerifiedCollection result;
  result.collection = collection_;
  result.expected = expected_count_;
  result.found = found_count_;
  result.matching = stage_ == Stage::kFirst
                        ? (NeedsSecondReads() ? 0 : expected_count_)
                        : agreeing_ + matched_;
  result.unexpected = std::move(unexpected_);
  unexpected_ = IdList();
  return result;
}

OwedDocuments DocumentComparison::TakeOwed() {
  if (!owing_) return {};
  // Nothing else of the comparison is needed by what it owes.
  buckets_.Release();
  found_digests_ = FoundDigests();
  if (owes_every_) {
    if (!expected_read_) return OwedDocuments::Every(std::nullopt);
    if (expected_count_ == 0) return {};
    return OwedDocuments::Every(expected_count_);
  }
  // Every bucket agreed, or nothing was read to compare with.
  if (stage_ == Stage::kFirst) return {};
  return std::move(owed_);
}
