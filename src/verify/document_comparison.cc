#include "verify/document_comparison.h"

#include <algorithm>
#include <functional>
#include <unordered_map>

#include "store/document_id.h"
#include "verify/canonical_document.h"
#include "verify/document_difference.h"

namespace {

uint64_t StandardHash(std::string_view bytes) {
  return std::hash<std::string_view>{}(bytes);
}

}  // namespace

DocumentComparison::DocumentComparison(std::string collection, Hash hash)
    : collection_(std::move(collection)),
      hash_(hash != nullptr ? hash : &StandardHash),
      identity_field_(IdentityField(collection_)) {}

uint32_t DocumentComparison::FindForm(uint64_t hash,
                                      std::string_view bytes) const {
  if (slots_.empty()) return kNone;
  const size_t mask = slots_.size() - 1;
  for (size_t slot = hash & mask;; slot = (slot + 1) & mask) {
    const uint32_t index = slots_[slot];
    if (index == kNone) return kNone;
    const Form& form = forms_[index];
    if (form.hash == hash && form.bytes == bytes) return index;
  }
}

void DocumentComparison::Grow() {
  std::vector<uint32_t> slots(slots_.empty() ? 1024 : slots_.size() * 2, kNone);
  const size_t mask = slots.size() - 1;
  for (uint32_t index = 0; index < forms_.size(); index++) {
    size_t slot = forms_[index].hash & mask;
    while (slots[slot] != kNone) slot = (slot + 1) & mask;
    slots[slot] = index;
  }
  slots_ = std::move(slots);
}

void DocumentComparison::Expect(const bson_t& document,
                                const ExpectedSource& source) {
  if (old_collection_.empty()) old_collection_ = source.old_collection;
  const uint32_t position = static_cast<uint32_t>(sources_.size());
  sources_.push_back(Source{arena_.Copy(source.old_id),
                            arena_.Copy(source.discord_id), source.credits,
                            kNone});
  const std::string bytes = CanonicalForm(document);
  const uint64_t hash = hash_(bytes);
  const uint32_t index = FindForm(hash, bytes);
  if (index != kNone) {
    Form& form = forms_[index];
    sources_[form.last].next = position;
    form.last = position;
    form.count++;
    return;
  }
  if ((forms_.size() + 1) * 2 > slots_.size()) Grow();
  forms_.push_back(Form{hash, arena_.Copy(bytes), position, position});
  const size_t mask = slots_.size() - 1;
  size_t slot = hash & mask;
  while (slots_[slot] != kNone) slot = (slot + 1) & mask;
  slots_[slot] = static_cast<uint32_t>(forms_.size() - 1);
}

void DocumentComparison::Find(const bson_t& document) {
  found_count_++;
  const std::string bytes = CanonicalForm(document);
  const uint32_t index = FindForm(hash_(bytes), bytes);
  if (index != kNone && forms_[index].matched < forms_[index].count) {
    forms_[index].matched++;
    matching_++;
    return;
  }
  unexpected_.push_back(DocumentIdOf(document));
  std::string identity = IdentityOf(bytes, identity_field_);
  unexpected_forms_.push_back(!identity.empty() && AwaitsIdentity(identity)
                                  ? arena_.Copy(bytes)
                                  : std::string_view());
}

bool DocumentComparison::AwaitsIdentity(const std::string& identity) {
  if (!identities_indexed_) {
    identities_indexed_ = true;
    for (uint32_t index = 0; index < forms_.size(); index++) {
      const std::string own = IdentityOf(forms_[index].bytes, identity_field_);
      if (!own.empty()) forms_by_identity_.emplace_back(hash_(own), index);
    }
    std::sort(forms_by_identity_.begin(), forms_by_identity_.end());
  }
  const uint64_t hash = hash_(identity);
  auto at =
      std::lower_bound(forms_by_identity_.begin(), forms_by_identity_.end(),
                       std::make_pair(hash, uint32_t{0}));
  for (; at != forms_by_identity_.end() && at->first == hash; ++at) {
    const Form& form = forms_[at->second];
    if (form.matched < form.count &&
        IdentityOf(form.bytes, identity_field_) == identity) {
      return true;
    }
  }
  return false;
}

VerifiedCollection DocumentComparison::Result() const {
  VerifiedCollection result;
  result.collection = collection_;
  result.expected = sources_.size();
  result.found = found_count_;
  result.matching = matching_;
  // Of each form, the sources after the matched ones, in read order.
  std::vector<uint32_t> missing_form(sources_.size(), kNone);
  for (uint32_t index = 0; index < forms_.size(); index++) {
    const Form& form = forms_[index];
    uint32_t position = form.first;
    for (uint32_t i = 0; i < form.matched; i++)
      position = sources_[position].next;
    for (; position != kNone; position = sources_[position].next) {
      missing_form[position] = index;
    }
  }

  // How many of each side hold each identity, and the last one seen; only
  // identities held once on both sides make pairs.
  struct Side {
    size_t count = 0;
    size_t last = 0;
  };
  std::unordered_map<std::string, Side> missing_by_identity;
  std::unordered_map<std::string, Side> unexpected_by_identity;
  std::vector<std::string> missing_identity(sources_.size());
  const bool pairs_possible =
      identity_field_ != nullptr &&
      std::any_of(unexpected_forms_.begin(), unexpected_forms_.end(),
                  [](std::string_view form) { return !form.empty(); });
  if (pairs_possible) {
    for (size_t i = 0; i < unexpected_forms_.size(); i++) {
      if (unexpected_forms_[i].empty()) continue;
      Side& side = unexpected_by_identity[IdentityOf(unexpected_forms_[i],
                                                     identity_field_)];
      side.count++;
      side.last = i;
    }
    for (size_t position = 0; position < sources_.size(); position++) {
      if (missing_form[position] == kNone) continue;
      std::string identity =
          IdentityOf(forms_[missing_form[position]].bytes, identity_field_);
      if (identity.empty() || !unexpected_by_identity.contains(identity)) {
        continue;
      }
      Side& side = missing_by_identity[identity];
      side.count++;
      side.last = position;
      missing_identity[position] = std::move(identity);
    }
  }

  std::vector<bool> paired(unexpected_.size(), false);
  for (size_t position = 0; position < sources_.size(); position++) {
    if (missing_form[position] == kNone) continue;
    const Source& source = sources_[position];
    ExpectedSource expected{old_collection_, std::string(source.old_id),
                            std::string(source.discord_id), source.credits};
    const std::string& identity = missing_identity[position];
    if (!identity.empty() && missing_by_identity.at(identity).count == 1) {
      const Side& found = unexpected_by_identity.at(identity);
      if (found.count == 1) {
        paired[found.last] = true;
        result.changed.push_back(ChangedDocument{
            std::move(expected), unexpected_[found.last],
            DocumentDifferences(forms_[missing_form[position]].bytes,
                                unexpected_forms_[found.last])});
        continue;
      }
    }
    result.missing.push_back(std::move(expected));
  }
  for (size_t i = 0; i < unexpected_.size(); i++) {
    if (!paired[i]) result.unexpected.push_back(unexpected_[i]);
  }
  return result;
}
