// Settles an ordered insert whose reply contradicts itself (see
// JudgeInsertReply): a server that goes on past a write error writes
// documents the reply cannot place. What is stored decides instead: one
// "find" by _id for the command's documents, on the primary, asks for their
// _id alone. Then each document gets the outcome that one insert of its own
// would have given: written, failed with its own write error, or sent again.
// Documents the server wrote past an error are thereby stored ahead of
// their turn; nothing else differs. This is the only read of a new
// collection outside a dry run.
#ifndef CREDIT_MIGRATE_STORE_INSERT_SETTLEMENT_H_
#define CREDIT_MIGRATE_STORE_INSERT_SETTLEMENT_H_

#include <cstddef>
#include <functional>
#include <vector>

#include "base/status.h"
#include "store/database.h"
#include "store/document_batch.h"
#include "wire/command_reply.h"

// Inserts documents [begin, end) again and appends their outcomes.
using SendAgain = std::function<void(size_t begin, size_t end)>;

// `judged` holds the outcomes of documents [begin, begin + judged.size()),
// each with its `unsettled` part. Appends one outcome per document, in
// order, calling `send_again` for each run of documents that were not
// attempted. When the read fails, every document fails with its text; when
// nothing of the command is stored and no document has an error of its
// own, the reply is a lie and every document fails with a text that says so.
void SettleFromStore(const Collection& collection,
                     const DocumentBatch& documents, size_t begin,
                     const std::vector<DocumentOutcome>& judged,
                     const SendAgain& send_again,
                     std::vector<Status>* outcomes);

#endif  // CREDIT_MIGRATE_STORE_INSERT_SETTLEMENT_H_
