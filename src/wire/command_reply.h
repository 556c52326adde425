// What a server's reply to a command means, decided here and nowhere else,
// whatever the driver made of it: whether "ok" says success, what a refusal
// reads like, whether a cursor batch is whole, and which documents of an
// ordered insert were written. A reply of the wrong shape is a failure with
// a text that says what was wrong, never a success and never an empty batch.
//
// Texts that come from the server (errmsg, codeName, errInfo) pass through
// the given scrubber one by one; the program's own words never do, so a
// short secret cannot eat into them.
#ifndef CREDIT_MIGRATE_WIRE_COMMAND_REPLY_H_
#define CREDIT_MIGRATE_WIRE_COMMAND_REPLY_H_

#include <bson/bson.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/status.h"

// Turns a text that came from the server into one fit for the log.
using Scrubber = std::function<std::string(std::string_view)>;

// True only when "ok" is the number 1 (int32, int64 or double) or true.
bool ReplyIsOk(const bson_t& reply);

// A refusal: "(codeName) errmsg", the errmsg alone when there is no
// codeName, "command failed" when there is no errmsg. A codeName or errmsg
// that is not a string counts as missing.
std::string CommandFailureText(const bson_t& reply,
                               const Scrubber& scrub = nullptr);

// Ok when the reply says success, else the refusal's text.
Status JudgeCommandReply(const bson_t& reply, const Scrubber& scrub = nullptr);

// One batch of a "find" ("firstBatch") or "getMore" ("nextBatch") reply.
// The documents point into the reply, which must outlive the batch.
struct CursorBatch {
  int64_t id = 0;
  struct Document {
    const uint8_t* data;
    uint32_t length;
  };
  std::vector<Document> documents;
};

// Checks the whole batch before anything of it is used: a "cursor"
// document whose "id" is an int32 or int64 and whose batch is an array of
// documents. Otherwise a failure "invalid reply to <command>: <what>".
// `command` is "getMore" (a "nextBatch") or the command that opened the
// cursor, such as "find" (a "firstBatch"); "ok" is judged before this.
Status ParseCursorReply(const bson_t& reply, std::string_view command,
                        CursorBatch* batch);

// The documents of a collection by a "count" reply: "n" as a non-negative
// whole number (an int32, an int64, or a double holding one). Otherwise a
// failure "invalid reply to count: <what>"; "ok" is judged before this.
Status ParseCountReply(const bson_t& reply, int64_t* count);

// What became of each document of an ordered insert.
enum class InsertFate {
  kWritten,       // confirmed, with no error of any kind
  kFailed,        // see `failure`; it may have been written all the same
                  // when only the write concern failed
  kNotAttempted,  // after a failed document of an ordered insert
};

struct DocumentOutcome {
  DocumentOutcome() = default;
  DocumentOutcome(InsertFate fate, std::string failure)
      : fate(fate), failure(std::move(failure)) {}

  InsertFate fate = InsertFate::kWritten;
  std::string failure;  // for kFailed: the text a log line shows

  // Present on every outcome of a reply that contradicts the ordered
  // contract, and on those of a command whose reply was lost; the fate
  // above is then only a guess. What the document's outcome is once it is
  // known whether it was stored: the texts are failures, an empty one
  // means written, or not attempted. When the store cannot be read, the
  // document fails with `if_unread`, or the read's own failure when that
  // is empty.
  // `lost`: the command went out and its reply never came, so a document
  // not found may still be on its way into the store (a server still
  // executing it): absent, its outcome is unknown rather than failed.
  struct Unsettled {
    std::string if_stored;
    std::string if_absent;
    std::string if_unread;
    bool lost = false;
  };
  std::optional<Unsettled> unsettled;
};

// Judges the reply to an ordered insert of `count` documents. A refusal of
// the command fails every document with its text. Otherwise documents
// before the first write error are written, the one (or ones) listed in
// "writeErrors" by "index" fail with "write exception: write errors: [..]",
// the rest were not attempted; a "writeConcernError" covers every document
// attempted, its part coming first. A single insert is the case count == 1,
// and each document's text in a batch is the one it would get alone.
// A malformed reply fails every document with a text that says so.
//
// The reply contradicts the ordered contract when "n" is not the index of
// the first write error (the count of documents when there is none), or when
// write error indexes do not rise or name no document of the command. Some
// servers go on past a write error; then each outcome also says what it is
// once it is known whether the document was stored (`unsettled`).
std::vector<DocumentOutcome> JudgeInsertReply(const bson_t& reply, size_t count,
                                              const Scrubber& scrub = nullptr);

// The index of the document an insert reply's first write error names,
// when that error is a duplicate key (code 11000) and the reply carries no
// write-concern error; nullopt otherwise.
std::optional<size_t> FirstDuplicateKey(const bson_t& reply, size_t count);

#endif  // CREDIT_MIGRATE_WIRE_COMMAND_REPLY_H_
