// Which failed replies are worth sending a command again for, by the rules
// the official drivers follow for retryable writes and retryable reads. Only
// replies are judged here; a network failure, which is always retryable,
// never brings one.
//
// Writes. A server of 4.4 or later (maxWireVersion 9 and up) labels what it
// considers retryable with "RetryableWriteError", at the top of the reply or
// inside its "writeConcernError", and only the label counts. An older
// server's reply counts when its command error carries one of the listed
// codes, or, from a mongod, its write-concern error does; never a mongos's
// write-concern error, which MongoDB's drivers do not retry on either. A
// reply that lists write errors is never retried: the server did what the
// command asked, and a second try would only fail the same documents again.
//
// Reads. A command error with one of the listed codes, whatever the server.
#ifndef CREDIT_MIGRATE_WIRE_RETRYABLE_ERROR_H_
#define CREDIT_MIGRATE_WIRE_RETRYABLE_ERROR_H_

#include <bson/bson.h>

#include <cstdint>
#include <string_view>

// What the rules for writes need to know of the server that replied.
struct ReplyingServer {
  int64_t max_wire_version = 0;
  bool is_mongos = false;
};

// The first server version that labels its retryable errors itself (4.4).
inline constexpr int64_t kLabellingWireVersion = 9;

// True when `label` is among the reply's "errorLabels", or among those of
// its "writeConcernError".
bool HasErrorLabel(const bson_t& reply, std::string_view label);

// True when the reply to a write command should be retried once.
bool IsRetryableWriteReply(const bson_t& reply, const ReplyingServer& server);

// True when the server says the retry wrote nothing ("NoWritesPerformed"),
// so that the failure to report is the earlier one.
bool WroteNothing(const bson_t& reply);

// True when the reply to a read command should be retried once.
bool IsRetryableReadReply(const bson_t& reply);

#endif  // CREDIT_MIGRATE_WIRE_RETRYABLE_ERROR_H_
