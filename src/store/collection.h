// The two ways the migrations touch the database: read a whole old
// collection into records, and insert one new record. Both convert through
// the document mapping and word their failures as the rest of the log does.
#ifndef CREDIT_MIGRATE_STORE_COLLECTION_H_
#define CREDIT_MIGRATE_STORE_COLLECTION_H_

#include <bson/bson.h>

#include <cstddef>
#include <deque>

#include "base/log.h"
#include "base/status.h"
#include "store/database.h"
#include "store/decode_record.h"
#include "store/encode_record.h"

// Receives each fetched document, in the order the server returns them.
class DocumentSink {
 public:
  virtual void Accept(const bson_t& document) = 0;

 protected:
  ~DocumentSink() = default;
};

// One "find" with an empty filter, then "getMore" until the cursor id is 0.
// On a failed "getMore" the documents delivered so far stand, the failure is
// returned and the server's cursor is killed.
Status ReadAllDocuments(const Collection& collection, DocumentSink* sink);

// One "insert" of one document, ordered, with the connection's write concern.
Status InsertDocument(const Collection& collection, const bson_t& document);

// What a read could not turn into records.
struct ReadReport {
  size_t undecodable = 0;
};

// Appends one record per document of the collection that decodes; logs each
// one that does not (the decoding failure alone) and leaves it out. A
// deque, not a vector: the whole collection is held, and a deque grows
// without copying everything it already holds.
template <typename Record>
Status GetAllEntriesCollection(const Collection& collection,
                               std::deque<Record>* records,
                               ReadReport* report = nullptr) {
  class Sink final : public DocumentSink {
   public:
    Sink(std::deque<Record>* records, ReadReport* report)
        : records_(records), report_(report) {}
    void Accept(const bson_t& document) override {
      Record record{};
      Status status = DecodeRecord(document, &record);
      if (!status.ok()) {
        Log(status);
        if (report_ != nullptr) report_->undecodable++;
        return;
      }
      records_->push_back(std::move(record));
    }

   private:
    std::deque<Record>* records_;
    ReadReport* report_;
  } sink(records, report);
  return ReadAllDocuments(collection, &sink);
}

// Encodes the record, gives it a fresh _id first, and inserts it.
template <typename Record>
Status InsertRecord(const Collection& collection, const Record& record) {
  BsonDocument encoded = EncodeRecord(record);
  BsonDocument with_id = EnsureDocumentId(*encoded.get()).document;
  return InsertDocument(collection, *with_id.get());
}

#endif  // CREDIT_MIGRATE_STORE_COLLECTION_H_
