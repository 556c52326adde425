// How the migrations read the database: a whole old collection into
// records, through the document mapping, its failures worded as the rest of
// the log words them. Inserts are store/insert_documents.h.
#ifndef CREDIT_MIGRATE_STORE_COLLECTION_H_
#define CREDIT_MIGRATE_STORE_COLLECTION_H_

#include <bson/bson.h>

#include <cstddef>
#include <deque>
#include <string>

#include "base/interruption.h"
#include "base/log.h"
#include "base/run_tally.h"
#include "base/status.h"
#include "store/database.h"
#include "store/decode_record.h"
#include "store/document_id.h"

// Receives each fetched document, in the order the server returns them.
class DocumentSink {
 public:
  virtual void Accept(const bson_t& document) = 0;

 protected:
  ~DocumentSink() = default;
};

// One "find" with an empty filter (retried once, store/retryable_read.h),
// then "getMore" until the cursor id is 0.
// On a failed "getMore" the documents delivered so far stand, the failure is
// returned and the server's cursor is killed.
Status ReadAllDocuments(const Collection& collection, DocumentSink* sink);

// What a read other than the migrations' own asks for. The defaults are
// theirs: every document, with the connection's read preference and read
// concern.
struct DocumentQuery {
  const bson_t* filter = nullptr;      // none: every document
  const bson_t* projection = nullptr;  // none: whole documents
  // Reads from the primary with the "local" read concern, so that every
  // acknowledged write is seen whatever the connection's settings.
  bool what_was_written = false;
};

// ReadAllDocuments with a query of its own.
Status ReadDocuments(const Collection& collection, const DocumentQuery& query,
                     DocumentSink* sink);

// Appends one record per document of the collection that decodes; logs each
// one that does not (the decoding failure alone) and leaves it out. Counts
// both in `tally` under the collection's name, when given; with a tally, an
// interrupted run stops before the next document, and when the tally keeps
// failures, each undecodable document is kept with its _id and the _id of
// each record is appended to `source_ids` (document_id.h), in step with
// `records`. A deque, not a vector: the whole collection is held, and a
// deque grows without copying everything it already holds.
template <typename Record>
Status GetAllEntriesCollection(const Collection& collection,
                               std::deque<Record>* records,
                               RunTally* tally = nullptr,
                               std::deque<std::string>* source_ids = nullptr) {
  class Sink final : public DocumentSink {
   public:
    Sink(std::deque<Record>* records, RunTally* tally, ReadTally* counts,
         std::deque<std::string>* source_ids)
        : records_(records),
          tally_(tally),
          counts_(counts),
          source_ids_(tally != nullptr && tally->keeps_failures() ? source_ids
                                                                  : nullptr) {}
    void Accept(const bson_t& document) override {
      // A signal during a fetch stops the read before the batch it brought.
      if (tally_ != nullptr) {
        EndIfInterrupted(*tally_, "reading", counts_->collection);
      }
      Record record{};
      Status status = DecodeRecord(document, &record);
      if (counts_ != nullptr) counts_->documents++;
      if (!status.ok()) {
        Log(status);
        if (counts_ != nullptr) counts_->undecodable++;
        if (tally_ != nullptr && tally_->keeps_failures()) {
          FailureRecord failure;
          failure.line = JoinLogOperands(status);
          failure.collection = counts_->collection;
          failure.document_id = DocumentIdOf(document);
          tally_->NoteFailure(std::move(failure));
        }
      } else {
        records_->push_back(std::move(record));
        if (source_ids_ != nullptr) {
          source_ids_->push_back(DocumentIdOf(document));
        }
      }
      if (tally_ != nullptr) tally_->AdvancePhase();
    }

   private:
    std::deque<Record>* records_;
    RunTally* tally_;
    ReadTally* counts_;
    std::deque<std::string>* source_ids_;
  } sink(records, tally,
         tally != nullptr ? &tally->Read(collection.name) : nullptr,
         source_ids);
  return ReadAllDocuments(collection, &sink);
}

#endif  // CREDIT_MIGRATE_STORE_COLLECTION_H_
