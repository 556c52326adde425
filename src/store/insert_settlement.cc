#include "store/insert_settlement.h"

#include <set>
#include <string>

#include "startup/driver_handles.h"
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

// Which of documents [begin, end) the collection holds.
Status FindStored(const Collection& collection, const DocumentBatch& documents,
                  size_t begin, size_t end, std::vector<bool>* stored) {
  StackDocument filter;
  bson_t id_field;
  bson_t in;
  BSON_APPEND_DOCUMENT_BEGIN(filter.get(), "_id", &id_field);
  BSON_APPEND_ARRAY_BEGIN(&id_field, "$in", &in);
  for (size_t i = begin; i < end; ++i) {
    bson_iter_t id;
    if (!DocumentId(documents, i, &id)) continue;
    char buffer[16];
    const char* key = nullptr;
    size_t key_length = bson_uint32_to_string(static_cast<uint32_t>(i - begin),
                                              &key, buffer, sizeof buffer);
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
  stored->assign(end - begin, false);
  for (size_t i = begin; i < end; ++i) {
    bson_iter_t id;
    (*stored)[i - begin] = DocumentId(documents, i, &id) && found.Holds(id);
  }
  return Status::Ok();
}

void FailAll(size_t count, const std::string& text,
             std::vector<Status>* outcomes) {
  for (size_t i = 0; i < count; ++i) outcomes->push_back(Status::Failure(text));
}

}  // namespace

void SettleFromStore(const Collection& collection,
                     const DocumentBatch& documents, size_t begin,
                     const std::vector<DocumentOutcome>& judged,
                     const SendAgain& send_again,
                     std::vector<Status>* outcomes) {
  const size_t count = judged.size();
  std::vector<bool> stored;
  if (Status read =
          FindStored(collection, documents, begin, begin + count, &stored);
      !read.ok()) {
    // Nothing tells what the server kept: as after a lost reply.
    FailAll(count, read.message(), outcomes);
    return;
  }
  bool settles_any = false;
  for (size_t i = 0; i < count; ++i) {
    settles_any =
        settles_any || stored[i] || !judged[i].unsettled->if_absent.empty();
  }
  if (!settles_any) {
    // Sending them again could go on for ever.
    FailAll(count,
            "invalid reply to insert: it contradicts itself, and none of "
            "its documents is stored",
            outcomes);
    return;
  }
  size_t i = 0;
  while (i < count) {
    const DocumentOutcome::Unsettled& unsettled = *judged[i].unsettled;
    if (!stored[i] && unsettled.if_absent.empty()) {
      size_t run_end = i + 1;
      while (run_end < count && !stored[run_end] &&
             judged[run_end].unsettled->if_absent.empty()) {
        ++run_end;
      }
      send_again(begin + i, begin + run_end);
      i = run_end;
      continue;
    }
    const std::string& text =
        stored[i] ? unsettled.if_stored : unsettled.if_absent;
    outcomes->push_back(text.empty() ? Status::Ok() : Status::Failure(text));
    ++i;
  }
}
