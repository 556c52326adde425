// What one guarded connection knows of its own traffic, and the verdict on
// each reply that comes on it; the reply guard (reply_guard.h) does the
// reading and writing around it. Nothing here touches a connection.
//
// A reply is admitted only in the one form the driver reads correctly:
//  - it answers the request in flight: its responseTo names the latest
//    request sent, which has no answer yet; a monitor's streamed hellos
//    answer the reply before them instead, and only while that reply said
//    more was to come, to a request that allowed it;
//  - an OP_MSG answers an OP_MSG, an OP_REPLY only an OP_QUERY (the
//    driver's monitors poll with OP_QUERY hellos, whatever the API);
//  - its framing and every document are sound (CheckReply), a checksum is
//    verified and taken off, and a compressed reply comes only on a
//    connection that agreed compression and is handed on plain;
//  - it is no larger than the connection's hello allowed;
//  - a hello's addresses and compressor names are ones the driver can read.
// A reply the driver would abort on reaches it defused (defused_reply.h).
//
// Setting up an application connection (its handshake and authentication,
// SASL included) is bounded by the connect timeout as a whole, from when
// the connection was opened until the first command of the program's own.
#ifndef CREDIT_MIGRATE_CONNECTION_CONNECTION_GUARD_H_
#define CREDIT_MIGRATE_CONNECTION_CONNECTION_GUARD_H_

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/status.h"
#include "wire/bson_owner.h"
#include "wire/command_reply.h"

// The largest message the program takes from a server: more than any
// server sends (48 MB), as the driver's own limit is.
constexpr uint32_t kLargestMessage = 64 * 1024 * 1024;

class ConnectionGuard {
 public:
  // `offered` holds a bit per compressor id the connection string names;
  // `opened_us` is when the connection was opened (monotonic microseconds).
  // `scrub` takes the driver's words that a failure quotes; the guard's
  // own words are never scrubbed.
  ConnectionGuard(bool application, uint32_t offered,
                  int32_t connect_timeout_ms, int64_t opened_us,
                  Scrubber scrub = nullptr);

  enum class Request { kSetUp, kCommand };
  // A request the driver writes, from its first bytes: its header at least,
  // and as much of its command as fits in `prefix`. A command that is not
  // a set-up one ends the set-up.
  Request NoteRequest(std::string_view prefix);

  // The wait the driver asked for (negative: no limit), cut to what
  // remains of the set-up time while the connection is set up (*cut
  // tells); nothing when none remains.
  std::optional<int32_t> Wait(int32_t asked_ms, int64_t now_us,
                              bool* cut) const;

  // Whether a reply whose header states `length` bytes may be read.
  Status CheckLength(uint32_t length) const;

  // Checks the whole reply in *message and makes it what the driver gets.
  // When the driver gets a defused copy, *original receives the document
  // as sent.
  Status Admit(std::string* message, BsonDocument* original);

  int32_t connect_timeout_ms() const { return connect_timeout_ms_; }

 private:
  struct Awaited {
    int32_t answers = 0;  // the id a reply's responseTo must name
    int32_t opcode = 0;   // what it must be
    bool hello = false;
    bool exhaust = false;  // the request allowed moreToCome
  };

  Status Answers(int32_t response_to) const;
  Status TakeHello(const std::string& message);

  const uint32_t offered_;
  const int32_t connect_timeout_ms_;
  const Scrubber scrub_;
  // When the set-up must be done; 0 once a command of the program's own
  // was sent, and always for a monitor, which bounds its own.
  int64_t set_up_deadline_ = 0;

  // What the connection's hello told: the largest message, and which
  // compressors both sides named (a bit per id).
  uint32_t largest_ = kLargestMessage;
  uint32_t agreed_ = 0;

  std::optional<Awaited> awaited_;
  // The request answered last, for a second reply to it.
  std::optional<int32_t> answered_;
};

#endif  // CREDIT_MIGRATE_CONNECTION_CONNECTION_GUARD_H_
