// Many documents into one collection as ordered multi-document "insert"
// commands, with the connection's write concern, and with exactly the
// outcome that one insert per document would have: every document is
// attempted once, in order, and each gets the text its own insert would get.
//
// - A write error stops an ordered command at its document: the ones before
//   it were written, it failed, and the rest go out again as a new command.
//   A server that goes on past the error gives a reply that contradicts
//   this; what it stored then decides (store/insert_settlement.h).
// - A write-concern error covers every document its command attempted.
// - A failed command, or a network failure, fails every document of that
//   command that no reply confirmed, with that failure's text. Where the
//   deployment takes retryable writes, such a command is first sent once
//   more, as a single insert is (store/retryable_write.h), and the server
//   applies each of its documents at most once.
// - Under an unacknowledged write concern nothing can tell where an ordered
//   command stopped, while a single insert after a failed one still goes
//   through; so each document goes in a command of its own (no reply is
//   awaited, so this costs no round trip), and each is "unacknowledged
//   write".
#ifndef CREDIT_MIGRATE_STORE_INSERT_DOCUMENTS_H_
#define CREDIT_MIGRATE_STORE_INSERT_DOCUMENTS_H_

#include <bson/bson.h>

#include <cstddef>
#include <vector>

#include "base/status.h"
#include "store/database.h"
#include "store/document_batch.h"
#include "wire/command_reply.h"

// Sends one ordered "insert" command (`command`, holding `count` documents)
// with the connection's write concern, and judges what came back: one
// outcome per document, those after a write error not attempted. The one
// place where an insert meets the driver, for single inserts and batches;
// an acknowledged one goes out as a retryable write (store/retryable_write.h).
std::vector<DocumentOutcome> SendOrderedInsert(const Collection& collection,
                                               const bson_t& command,
                                               size_t count);

// At most `batch_size` documents per command, fewer where the server's
// limits (store/write_limits.h) say so. Returns one outcome per document,
// in order, but none from where a command found the deployment lost
// (Client::DeploymentLost): nothing more is sent then.
std::vector<Status> InsertDocuments(const Collection& collection,
                                    const DocumentBatch& documents,
                                    size_t batch_size);

#endif  // CREDIT_MIGRATE_STORE_INSERT_DOCUMENTS_H_
