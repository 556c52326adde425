// Many documents into one collection as ordered multi-document "insert"
// commands, with the connection's write concern, and with exactly the
// outcome that one insert per document would have: every document is
// attempted once, in order, and each gets the text its own insert would get.
//
// - A write error stops an ordered command at its document: the ones before
//   it were written, it failed, and the rest go out again as a new command.
//   A server that goes on past the error gives a reply that contradicts
//   this; what it stored then decides (store/insert_settlement.h).
// - Re-sending is bounded (store/command_sizer.h): data with failures
//   spread through it costs about a round trip per failure, not a batch.
// - A write-concern error covers every document its command attempted.
// - A failed command fails every document of that command that no reply
//   confirmed, with that failure's text. Where the deployment takes
//   retryable writes, a command that met a network failure is first sent
//   once more, as a single insert is (store/retryable_write.h), and the
//   server applies each of its documents at most once. A command whose
//   reply was lost all the same is settled by what is stored: a document
//   found under its own _id was written.
// - Under an unacknowledged write concern nothing can tell where an ordered
//   command stopped, while a single insert after a failed one still goes
//   through; so each document goes in a command of its own (no reply is
//   awaited, so this costs no round trip), and each is "unacknowledged
//   write".
//
// Settlement and re-sending run as one loop over the documents still to
// send: however many rounds a server forces, the stack does not grow.
#ifndef CREDIT_MIGRATE_STORE_INSERT_DOCUMENTS_H_
#define CREDIT_MIGRATE_STORE_INSERT_DOCUMENTS_H_

#include <bson/bson.h>

#include <cstddef>
#include <vector>

#include "base/status.h"
#include "store/command_sizer.h"
#include "store/database.h"
#include "store/document_batch.h"
#include "wire/command_reply.h"

// One document's outcome: written (ok), or failed with the text its line
// shows. `unknown` on a failure that nothing could confirm: the reply was
// lost and the look-up that would tell could not be made, so the document
// may be stored all the same.
struct InsertOutcome {
  Status status = Status::Ok();
  bool unknown = false;
};

// Sends one ordered "insert" command (`command`, holding `count` documents)
// with the connection's write concern, and judges what came back: one
// outcome per document, those after a write error not attempted, each with
// its `unsettled` part when the reply contradicts itself or was lost. The
// one place where an insert meets the driver, for single inserts and
// batches; an acknowledged one goes out as a retryable write
// (store/retryable_write.h).
std::vector<DocumentOutcome> SendOrderedInsert(const Collection& collection,
                                               const bson_t& command,
                                               size_t count);

// At most as many documents per command as `sizer` says (see
// store/command_sizer.h; the caller keeps it from one call to the next for
// the same collection), fewer where the server's limits
// (store/write_limits.h) say so. Returns one outcome per document, in
// order, but none from where a command found the deployment lost
// (Client::DeploymentLost): nothing more is sent then.
std::vector<InsertOutcome> InsertDocuments(const Collection& collection,
                                           DocumentBatch& documents,
                                           CommandSizer* sizer);

// One "insert" of one document, ordered, settled as a batch's documents are.
InsertOutcome InsertDocument(const Collection& collection,
                             const bson_t& document);

#endif  // CREDIT_MIGRATE_STORE_INSERT_DOCUMENTS_H_
