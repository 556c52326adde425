// Settles an insert command whose outcome its reply cannot give: a reply
// that contradicts itself (see JudgeInsertReply; a server that goes on past
// a write error writes documents the reply cannot place), or a reply that
// was lost (store/retryable_write.h). What is stored decides instead: one
// "find" by _id for the command's documents in doubt, on the primary, asks
// for their _id alone; the program makes every _id, so a stored document is
// always its own. Then each document gets the outcome that one insert of
// its own would have given: written, failed with its own error, or sent
// again. Documents the server wrote past an error are thereby stored ahead
// of their turn; nothing else differs. This is the only read of a new
// collection while the migrations write it.
//
// The decision is apart from the read, so that it can be judged alone.
#ifndef CREDIT_MIGRATE_STORE_INSERT_SETTLEMENT_H_
#define CREDIT_MIGRATE_STORE_INSERT_SETTLEMENT_H_

#include <cstddef>
#include <string>
#include <vector>

#include "store/database.h"
#include "store/document_batch.h"
#include "wire/command_reply.h"

// What one document of a settled command became.
struct SettledDocument {
  enum class Kind { kWritten, kFailed, kSendAgain };
  Kind kind = Kind::kWritten;
  std::string failure;   // for kFailed: the text its line shows
  // For kFailed: sent, and nothing could tell whether it is stored.
  bool unknown = false;
};

// The text of a contradictory reply none of whose documents settles.
inline constexpr const char* kSelfContradiction =
    "invalid reply to insert: it contradicts itself, and none of its "
    "documents is stored";

// A command that went out and whose reply never came (or came broken):
// each document may have been written. Marks every outcome as in doubt:
// written if stored; else failed with its text as it stands, its outcome
// unknown, as the server may still be writing it.
void MarkReplyLost(std::vector<DocumentOutcome>* outcomes);

// A retry answered with a duplicate-key error on document `first` (see
// FirstDuplicateKey): the attempt before may have written it, and those
// after it, which the retry did not attempt. Marks documents from `first`
// on as in doubt: stored, they were written; not stored, each fails with
// its own error or, when it has none, goes out again. Outcomes that are in
// doubt already are left as they are.
void MarkRetryDuplicate(std::vector<DocumentOutcome>* outcomes, size_t first);

// Decides each document of `judged`: one with an `unsettled` part by
// whether it is `stored` (one flag per document of `judged`), one without
// by its fate. When `stored` is null the read failed with `read_failure`:
// every document in doubt fails and its outcome is unknown. When no
// document in doubt is stored and none has an error of its own, the reply
// is a lie: sending them again could go on for ever, so each fails with
// kSelfContradiction. Any other round settles at least one document.
std::vector<SettledDocument> DecideSettlement(
    const std::vector<DocumentOutcome>& judged, const std::vector<bool>* stored,
    const std::string& read_failure);

// `judged` holds the outcomes of documents [begin, begin + judged.size()),
// at least one with its `unsettled` part: reads which of those are stored
// and decides.
std::vector<SettledDocument> SettleFromStore(
    const Collection& collection, const DocumentBatch& documents, size_t begin,
    const std::vector<DocumentOutcome>& judged);

#endif  // CREDIT_MIGRATE_STORE_INSERT_SETTLEMENT_H_
