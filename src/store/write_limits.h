// How many documents one insert command may carry: the server's
// maxWriteBatchSize, and a command document no larger than its
// maxBsonObjectSize (within maxMessageSizeBytes), as its hello reply states
// them. A batch is cut into as many commands as these limits need, each
// holding at least one document, so that a document too large for any batch
// goes out alone, exactly as a single insert would send it.
#ifndef CREDIT_MIGRATE_STORE_WRITE_LIMITS_H_
#define CREDIT_MIGRATE_STORE_WRITE_LIMITS_H_

#include <cstddef>

#include "store/document_batch.h"

class Client;

struct WriteLimits {
  size_t max_documents = 100000;                 // maxWriteBatchSize
  size_t max_document_bytes = 16 * 1024 * 1024;  // maxBsonObjectSize
  size_t max_message_bytes = 48000000;           // maxMessageSizeBytes
};

// The tightest limits among the servers the client knows, from their last
// hello replies; the defaults above where none has told. Never waits for a
// server.
WriteLimits KnownWriteLimits(Client* client);

// Room kept in every command for what the command itself and the driver add
// around the documents ("insert", "ordered", "$db", the session, the cluster
// time, the write concern, the Stable API fields).
inline constexpr size_t kCommandEnvelopeBytes = 16 * 1024;

// The end of the next insert command's documents, starting at `begin`: at
// most `most` documents (and the server's count limit), as long as the
// documents' array fits with the envelope; always at least one.
size_t NextCommandEnd(const DocumentBatch& documents, size_t begin, size_t most,
                      const WriteLimits& limits);

#endif  // CREDIT_MIGRATE_STORE_WRITE_LIMITS_H_
