// Sees every reply a server sends on the program's own connections before
// the driver does, and keeps the driver from tripping over one.
//
// The driver aborts the process on a few replies that a broken or hostile
// server can send: a "code" of 0 (its error parser asserts the code is not
// zero) and, on the retryable-write path, a "writeConcernError" that is not
// a document (it asserts that it can descend into it), or one whose own
// "code" is 0. The guard hands the driver a copy of such a reply with those
// fields taken out and keeps the reply as the server sent it, which the
// program then judges instead of the driver's copy. Every other reply goes
// through untouched, byte for byte.
//
// Only uncompressed OP_MSG replies can be read this way; a compressed one
// passes unread. The monitoring connections are the driver's own and are
// not guarded: they only carry its hello exchanges.
#ifndef CREDIT_MIGRATE_STARTUP_REPLY_GUARD_H_
#define CREDIT_MIGRATE_STARTUP_REPLY_GUARD_H_

#include <bson/bson.h>
#include <mongoc/mongoc.h>

#include <cstdint>
#include <optional>
#include <string>

#include "wire/bson_owner.h"

// The document the driver may safely be given in place of `reply`, or
// nothing when `reply` is safe as it is.
std::optional<BsonDocument> DefusedReply(const bson_t& reply);

// A whole wire message with its OP_MSG body defused, or nothing when the
// message needs no change (or is not an uncompressed OP_MSG). On a change,
// *original receives the body as sent.
std::optional<std::string> DefusedMessage(std::string_view message,
                                          BsonDocument* original);

class ReplyGuard {
 public:
  // Wraps every connection `client` opens from now on. The guard must
  // outlive the client; the program keeps both for the whole run.
  void Install(mongoc_client_t* client);

  // Called before each command: forgets the last reply.
  void BeginCommand() { original_ = BsonDocument(); }

  // The last reply as the server sent it, when the driver got a defused
  // copy of it; null otherwise.
  const bson_t* Original() const { return original_.get(); }

  // For the streams: a reply was read; `original` is empty when it went to
  // the driver unchanged.
  void NoteReply(BsonDocument original) { original_ = std::move(original); }

 private:
  static mongoc_stream_t* Initiate(const mongoc_uri_t* uri,
                                   const mongoc_host_list_t* host,
                                   void* user_data, bson_error_t* error);

  mongoc_client_t* client_ = nullptr;
  BsonDocument original_;
};

#endif  // CREDIT_MIGRATE_STARTUP_REPLY_GUARD_H_
