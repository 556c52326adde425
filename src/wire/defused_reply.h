// The few replies that make the driver abort the process, made safe for it.
//
// The driver asserts on a "code" it reads as 0 (its error parser takes the
// code as a 32-bit unsigned number: 0, 0.5 and 2^32 all read as 0) and, on
// the retryable-write path, on a "writeConcernError" that is not a document
// or whose own "code" reads as 0. The defused copy leaves those fields out;
// the reply as the server sent it is what the program judges.
#ifndef CREDIT_MIGRATE_WIRE_DEFUSED_REPLY_H_
#define CREDIT_MIGRATE_WIRE_DEFUSED_REPLY_H_

#include <bson/bson.h>

#include <optional>
#include <string>
#include <string_view>

#include "wire/bson_owner.h"

// The document the driver may safely be given in place of `reply`, or
// nothing when `reply` is safe as it is.
std::optional<BsonDocument> DefusedReply(const bson_t& reply);

// A whole OP_MSG with its body defused, or nothing when the message needs
// no change (or is not an OP_MSG). On a change, *original receives the body
// as sent. The message's framing must already be checked (CheckReply).
std::optional<std::string> DefusedMessage(std::string_view message,
                                          BsonDocument* original);

#endif  // CREDIT_MIGRATE_WIRE_DEFUSED_REPLY_H_
