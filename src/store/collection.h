// How the program reads the database: every document of a collection, a
// cursor batch at a time, handed to a sink as the batches come in, its
// failures worded as the rest of the log words them. Inserts are
// store/insert_documents.h.
#ifndef CREDIT_MIGRATE_STORE_COLLECTION_H_
#define CREDIT_MIGRATE_STORE_COLLECTION_H_

#include <bson/bson.h>

#include "base/status.h"
#include "store/database.h"
#include "wire/command_reply.h"

// Receives each fetched document, in the order the server returns them.
class DocumentSink {
 public:
  virtual void Accept(const bson_t& document) = 0;

  // One cursor batch, valid until the next command of the read; `batch.id`
  // is 0 when no batch follows. By default each of its documents is
  // accepted in turn.
  virtual void AcceptBatch(const CursorBatch& batch);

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

#endif  // CREDIT_MIGRATE_STORE_COLLECTION_H_
