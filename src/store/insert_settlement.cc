#include "store/insert_settlement.h"

#include <set>
#include <string>
#include <utility>

#include "connection/driver_handles.h"
#include "store/collection.h"

namespace {

// An _id's type and bytes, as one element under an empty key: equal for
// equal values of the same type, which is what the program writes.
std::string IdKey(const bson_iter_t& id) {
  StackDocument holder;
  bson_append_iter(holder.get(), "", 0, &id);
  const uint8_t* data = bson_get_data(holder.get());
  return std::string(reinterpret_cast<const char*>(data), holder.get()->len);
}

bool DocumentId(const DocumentBatch& documents, size_t i, bson_iter_t* id) {
  bson_t document;
  documents.View(i, &document);
  return bson_iter_init_find(id, &document, "_id");
}

class StoredIds final : public DocumentSink {
 public:
  void Accept(const bson_t& document) override {
    bson_iter_t id;
    if (bson_iter_init_find(&id, &document, "_id")) ids_.insert(IdKey(id));
  }
  bool Holds(const bson_iter_t& id) const { return ids_.count(IdKey(id)); }

 private:
  std::set<std::string> ids_;
};

// Which of the documents in doubt among [begin, begin + judged.size())
// the collection holds; one flag per document.
Status FindStored(const Collection& collection, const DocumentBatch& documents,
                  size_t begin, const std::vector<DocumentOutcome>& judged,
                  std::vector<bool>* stored) {
  StackDocument filter;
  bson_t id_field;
  bson_t in;
  BSON_APPEND_DOCUMENT_BEGIN(filter.get(), "_id", &id_field);
  BSON_APPEND_ARRAY_BEGIN(&id_field, "$in", &in);
  uint32_t listed = 0;
  for (size_t i = 0; i < judged.size(); ++i) {
    bson_iter_t id;
    if (!judged[i].unsettled || !DocumentId(documents, begin + i, &id)) {
      continue;
    }
    char buffer[16];
    const char* key = nullptr;
    size_t key_length =
        bson_uint32_to_string(listed++, &key, buffer, sizeof buffer);
    bson_append_iter(&in, key, static_cast<int>(key_length), &id);
  }
  bson_append_array_end(&id_field, &in);
  bson_append_document_end(filter.get(), &id_field);
  StackDocument projection;
  BSON_APPEND_INT32(projection.get(), "_id", 1);

  DocumentQuery query;
  query.filter = filter.get();
  query.projection = projection.get();
  query.what_was_written = true;
  StoredIds found;
  if (Status read = ReadDocuments(collection, query, &found); !read.ok()) {
    return read;
  }
  stored->assign(judged.size(), false);
  for (size_t i = 0; i < judged.size(); ++i) {
    bson_iter_t id;
    (*stored)[i] = judged[i].unsettled &&
                   DocumentId(documents, begin + i, &id) && found.Holds(id);
  }
  return Status::Ok();
}

SettledDocument Failed(std::string text, bool unknown = false) {
  SettledDocument settled;
  settled.kind = SettledDocument::Kind::kFailed;
  settled.failure = std::move(text);
  settled.unknown = unknown;
  return settled;
}

SettledDocument ByText(const std::string& text) {
  return text.empty() ? SettledDocument{} : Failed(text);
}

// A document the reply placed: as the reply says.
SettledDocument ByFate(const DocumentOutcome& outcome) {
  switch (outcome.fate) {
    case InsertFate::kWritten:
      return SettledDocument{};
    case InsertFate::kFailed:
      return Failed(outcome.failure);
    case InsertFate::kNotAttempted:
      break;
  }
  SettledDocument again;
  again.kind = SettledDocument::Kind::kSendAgain;
  return again;
}

}  // namespace

void MarkReplyLost(std::vector<DocumentOutcome>* outcomes) {
  for (DocumentOutcome& outcome : *outcomes) {
    if (outcome.unsettled) continue;
    outcome.unsettled = DocumentOutcome::Unsettled{
        std::string(), outcome.failure, outcome.failure, true};
  }
}

void MarkRetryDuplicate(std::vector<DocumentOutcome>* outcomes, size_t first) {
  for (size_t i = first; i < outcomes->size(); ++i) {
    DocumentOutcome& outcome = (*outcomes)[i];
    if (outcome.unsettled) continue;
    const std::string own =
        outcome.fate == InsertFate::kFailed ? outcome.failure : std::string();
    outcome.unsettled = DocumentOutcome::Unsettled{std::string(), own, own};
  }
}

std::vector<SettledDocument> DecideSettlement(
    const std::vector<DocumentOutcome>& judged, const std::vector<bool>* stored,
    const std::string& read_failure) {
  std::vector<SettledDocument> settled;
  settled.reserve(judged.size());
  bool settles_any = false;
  for (size_t i = 0; i < judged.size() && stored != nullptr; ++i) {
    const auto& unsettled = judged[i].unsettled;
    settles_any =
        settles_any ||
        (unsettled && ((*stored)[i] || !unsettled->if_absent.empty()));
  }
  for (size_t i = 0; i < judged.size(); ++i) {
    const auto& unsettled = judged[i].unsettled;
    if (!unsettled) {
      settled.push_back(ByFate(judged[i]));
    } else if (stored == nullptr) {
      // Nothing tells what the server kept.
      settled.push_back(Failed(
          unsettled->if_unread.empty() ? read_failure : unsettled->if_unread,
          true));
    } else if (!settles_any) {
      settled.push_back(Failed(kSelfContradiction));
    } else if ((*stored)[i]) {
      settled.push_back(ByText(unsettled->if_stored));
    } else if (unsettled->if_absent.empty()) {
      SettledDocument again;
      again.kind = SettledDocument::Kind::kSendAgain;
      settled.push_back(again);
    } else {
      // Not found after a lost reply: the server may not have got to it yet.
      settled.push_back(Failed(unsettled->if_absent, unsettled->lost));
    }
  }
  return settled;
}

std::vector<SettledDocument> SettleFromStore(
    const Collection& collection, const DocumentBatch& documents, size_t begin,
    const std::vector<DocumentOutcome>& judged) {
  std::vector<bool> stored;
  Status read = FindStored(collection, documents, begin, judged, &stored);
  return DecideSettlement(judged, read.ok() ? &stored : nullptr,
                          read.ok() ? std::string() : read.message());
}
