#include "connection/connection_guard.h"

#include <bson/bson.h>
#include <strings.h>

#include "connection/hello_hosts.h"
#include "wire/compressed_message.h"
#include "wire/defused_reply.h"
#include "wire/wire_message.h"

namespace {

// What a hello that states no limit allows, as the driver assumes too.
constexpr uint32_t kDefaultMessageLimit = 48000000;

bool IsHello(std::string_view name) {
  return (name.size() == 5 && strncasecmp(name.data(), "hello", 5) == 0) ||
         (name.size() == 8 && strncasecmp(name.data(), "ismaster", 8) == 0);
}

// The commands that set a new connection up, before any command of the
// program's own.
bool IsSetUpCommand(std::string_view name) {
  return IsHello(name) || name == "saslStart" || name == "saslContinue" ||
         name == "authenticate" || name == "getnonce";
}

std::string OpcodeName(int32_t opcode) {
  switch (opcode) {
    case kOpMsg:
      return "OP_MSG";
    case kOpReply:
      return "OP_REPLY";
    case kOpQuery:
      return "OP_QUERY";
    default:
      return "opcode " + std::to_string(opcode);
  }
}

Status Malformed(const std::string& what) {
  return Status::Failure("malformed reply: " + what);
}

// The driver reads every element of a hello's "compression" list as a
// name, and crashes on one that is not a string.
bool HasCompressionNonName(const bson_t& hello) {
  bson_iter_t it;
  bson_iter_t names;
  if (!bson_iter_init_find(&it, &hello, "compression") ||
      !BSON_ITER_HOLDS_ARRAY(&it) || !bson_iter_recurse(&it, &names)) {
    return false;
  }
  while (bson_iter_next(&names)) {
    if (!BSON_ITER_HOLDS_UTF8(&names)) return true;
  }
  return false;
}

uint32_t StatedLimit(const bson_t& hello) {
  bson_iter_t it;
  if (!bson_iter_init_find(&it, &hello, "maxMessageSizeBytes")) {
    return kDefaultMessageLimit;
  }
  // Read as a whole number of bytes without a cast that a double out of
  // range would make undefined.
  double stated = 0;
  if (BSON_ITER_HOLDS_INT32(&it) || BSON_ITER_HOLDS_INT64(&it)) {
    stated = static_cast<double>(bson_iter_as_int64(&it));
  } else if (BSON_ITER_HOLDS_DOUBLE(&it)) {
    stated = bson_iter_double(&it);
  }
  if (stated < 1) return kDefaultMessageLimit;
  return stated >= kLargestMessage ? kLargestMessage
                                   : static_cast<uint32_t>(stated);
}

uint32_t AgreedCompressors(const bson_t& hello, uint32_t offered) {
  uint32_t agreed = 0;
  bson_iter_t it;
  bson_iter_t names;
  if (bson_iter_init_find(&it, &hello, "compression") &&
      BSON_ITER_HOLDS_ARRAY(&it) && bson_iter_recurse(&it, &names)) {
    while (bson_iter_next(&names)) {
      if (!BSON_ITER_HOLDS_UTF8(&names)) continue;
      uint32_t length = 0;
      const char* name = bson_iter_utf8(&names, &length);
      if (std::optional<uint8_t> id =
              CompressorId(std::string_view(name, length))) {
        agreed |= (1u << *id) & offered;
      }
    }
  }
  // Once anything is agreed, a server may also send a reply uncompressed
  // in the compressed form.
  if (agreed != 0) agreed |= 1u << kNoopCompressor;
  return agreed;
}

}  // namespace

ConnectionGuard::ConnectionGuard(bool application, uint32_t offered,
                                 int32_t connect_timeout_ms, int64_t opened_us,
                                 Scrubber scrub)
    : offered_(offered),
      connect_timeout_ms_(connect_timeout_ms),
      scrub_(std::move(scrub)) {
  if (application) {
    set_up_deadline_ = opened_us + int64_t{connect_timeout_ms} * 1000;
  }
}

ConnectionGuard::Request ConnectionGuard::NoteRequest(std::string_view prefix) {
  if (prefix.size() < kMessageHeaderSize) return Request::kCommand;
  const MessageHeader header = ReadMessageHeader(prefix);
  int32_t opcode = header.opcode;
  if (opcode == kOpCompressed && prefix.size() >= kMessageHeaderSize + 4) {
    opcode = static_cast<int32_t>(ReadLittle32(prefix.data() + 16));
  }
  // A compressed request's flags are compressed too: it is taken to want
  // one plain answer.
  const uint32_t flags = MessageFlags(prefix);
  const std::string_view name = RequestCommandName(prefix);
  if (flags & kMoreToCome) {
    awaited_.reset();  // an unacknowledged write: nothing answers it
  } else {
    awaited_ = Awaited{header.request_id, opcode == kOpMsg ? kOpMsg : kOpReply,
                       IsHello(name), (flags & kExhaustAllowed) != 0};
  }
  if (IsSetUpCommand(name)) return Request::kSetUp;
  set_up_deadline_ = 0;
  return Request::kCommand;
}

std::optional<int32_t> ConnectionGuard::Wait(int32_t asked_ms, int64_t now_us,
                                             bool* cut) const {
  *cut = false;
  if (set_up_deadline_ == 0) return asked_ms;
  const int64_t left_ms = (set_up_deadline_ - now_us) / 1000;
  if (left_ms <= 0) return std::nullopt;
  if (asked_ms < 0 || asked_ms >= left_ms) {
    *cut = true;
    return static_cast<int32_t>(left_ms);
  }
  return asked_ms;
}

Status ConnectionGuard::CheckLength(uint32_t length) const {
  if (length < kMessageHeaderSize) {
    return Malformed("message length " + std::to_string(length) +
                     " is shorter than a header");
  }
  if (length > largest_) {
    return Status::Failure("reply of " + std::to_string(length) +
                           " bytes is larger than the largest message of " +
                           std::to_string(largest_) + " bytes");
  }
  return Status::Ok();
}

Status ConnectionGuard::Answers(int32_t response_to) const {
  if (awaited_ && response_to == awaited_->answers) return Status::Ok();
  if (answered_ && response_to == *answered_) {
    return Status::Failure("a second reply to request " +
                           std::to_string(response_to));
  }
  if (!awaited_) {
    return Status::Failure("a reply to request " + std::to_string(response_to) +
                           " while no request is in flight");
  }
  return Status::Failure("a reply to request " + std::to_string(response_to) +
                         ", not to request " +
                         std::to_string(awaited_->answers) + " in flight");
}

Status ConnectionGuard::TakeHello(const std::string& message) {
  bson_t hello;
  if (!ReplyDocument(message, &hello)) return Status::Ok();
  if (HasCompressionNonName(hello)) {
    return Malformed("hello names a compressor that is not a string");
  }
  if (Status status = CheckHelloAddresses(hello, scrub_); !status.ok()) {
    return status;
  }
  largest_ = StatedLimit(hello);
  agreed_ = AgreedCompressors(hello, offered_);
  return Status::Ok();
}

Status ConnectionGuard::Admit(std::string* message, BsonDocument* original) {
  const MessageHeader header = ReadMessageHeader(*message);
  if (Status status = Answers(header.response_to); !status.ok()) {
    return status;
  }
  if (header.opcode == kOpCompressed) {
    if (agreed_ == 0) {
      return Status::Failure(
          "compressed reply on a connection that agreed no compression");
    }
    std::string plain;
    if (Status status = DecompressMessage(*message, agreed_, largest_, &plain);
        !status.ok()) {
      return status;
    }
    *message = std::move(plain);
  }
  if (Status status = CheckReply(*message); !status.ok()) return status;
  const int32_t opcode = ReadMessageHeader(*message).opcode;
  if (opcode != awaited_->opcode) {
    return Malformed(
        "an " + OpcodeName(opcode) + " answers an " +
        OpcodeName(awaited_->opcode == kOpMsg ? kOpMsg : kOpQuery) +
        " request");
  }
  StripChecksum(message);
  const bool more_to_come = (MessageFlags(*message) & kMoreToCome) != 0;
  if (more_to_come && !awaited_->exhaust) {
    return Malformed(
        "moreToCome on a reply to a request that did not allow it");
  }
  if (awaited_->hello) {
    if (Status status = TakeHello(*message); !status.ok()) return status;
  }
  if (opcode == kOpReply) {
    // Only an answer to a monitor's polling hello; it is not rewritten, so
    // one the driver would trip over ends the connection.
    bson_t first;
    if (ReplyDocument(*message, &first) && DefusedReply(first)) {
      return Malformed("an OP_REPLY the driver cannot read");
    }
  } else if (std::optional<std::string> defused =
                 DefusedMessage(*message, original)) {
    *message = std::move(*defused);
  }
  if (more_to_come) {
    // The next streamed reply answers this one.
    awaited_->answers = header.request_id;
  } else {
    answered_ = header.response_to;
    awaited_.reset();
  }
  return Status::Ok();
}
