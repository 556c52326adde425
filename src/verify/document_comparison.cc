#include "verify/document_comparison.h"

#include <functional>

#include "store/document_id.h"
#include "verify/canonical_document.h"

namespace {

uint64_t StandardHash(std::string_view bytes) {
  return std::hash<std::string_view>{}(bytes);
}

}  // namespace

DocumentComparison::DocumentComparison(std::string collection, Hash hash)
    : collection_(std::move(collection)),
      hash_(hash != nullptr ? hash : &StandardHash) {}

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
}

VerifiedCollection DocumentComparison::Result() const {
  VerifiedCollection result;
  result.collection = collection_;
  result.expected = sources_.size();
  result.found = found_count_;
  result.matching = matching_;
  result.unexpected = unexpected_;
  // Of each form, the sources after the matched ones, in read order.
  std::vector<bool> missing(sources_.size(), false);
  for (const Form& form : forms_) {
    uint32_t position = form.first;
    for (uint32_t i = 0; i < form.matched; i++)
      position = sources_[position].next;
    for (; position != kNone; position = sources_[position].next) {
      missing[position] = true;
    }
  }
  for (size_t position = 0; position < sources_.size(); position++) {
    if (!missing[position]) continue;
    const Source& source = sources_[position];
    result.missing.push_back(
        ExpectedSource{old_collection_, std::string(source.old_id),
                       std::string(source.discord_id), source.credits});
  }
  return result;
}

VerifiedCollection DocumentComparison::Figures() const {
  VerifiedCollection result;
  result.collection = collection_;
  result.expected = sources_.size();
  result.found = found_count_;
  result.matching = matching_;
  result.unexpected = unexpected_;
  return result;
}

DocumentComparison::Owed DocumentComparison::OwedDocuments() const {
  Owed owed;
  owed.comparison_ = this;
  owed.form_of_.assign(sources_.size(), kNone);
  // Of each form, the sources after the matched ones, as Result() counts.
  for (uint32_t index = 0; index < forms_.size(); index++) {
    const Form& form = forms_[index];
    uint32_t position = form.first;
    for (uint32_t i = 0; i < form.matched; i++)
      position = sources_[position].next;
    for (; position != kNone; position = sources_[position].next) {
      owed.form_of_[position] = index;
    }
  }
  return owed;
}

bool DocumentComparison::Owed::Next(std::string_view* form,
                                    ExpectedSource* source) {
  if (position_ >= form_of_.size()) return false;
  const size_t position = position_++;
  const uint32_t index = form_of_[position];
  if (index == kNone) return false;
  const Source& from = comparison_->sources_[position];
  *form = comparison_->forms_[index].bytes;
  *source =
      ExpectedSource{comparison_->old_collection_, std::string(from.old_id),
                     std::string(from.discord_id), from.credits};
  return true;
}
