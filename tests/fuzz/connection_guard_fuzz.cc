// Feeds an arbitrary reply to a connection's guard after one request of a
// kind the first byte picks. Beyond not crashing, a reply it admits must be
// in the one form the driver reads correctly: a whole OP_MSG or OP_REPLY of
// the length its header states, with no checksum flag and no section but
// its body, that the guard's own framing check accepts again.
#include <bson/bson.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "connection/connection_guard.h"
#include "wire/wire_message.h"

namespace {

constexpr int32_t kRequestId = 7;

std::string Document(const char* json) {
  bson_error_t error;
  bson_t* document =
      bson_new_from_json(reinterpret_cast<const uint8_t*>(json), -1, &error);
  std::string bytes(reinterpret_cast<const char*>(bson_get_data(document)),
                    document->len);
  bson_destroy(document);
  return bytes;
}

std::string Request(uint8_t kind) {
  const bool polling = (kind & 3) == 3;
  std::string message(16, '\0');
  WriteLittle32(message.data() + 4, kRequestId);
  WriteLittle32(message.data() + 12, polling ? kOpQuery : kOpMsg);
  const std::string command =
      Document((kind & 3) == 0 ? R"({"ping": 1})" : R"({"hello": 1})");
  if (polling) {
    message += std::string(4, '\0') + "admin.$cmd" + std::string(1, '\0') +
               std::string(8, '\0') + command;
  } else {
    char flags[4];
    WriteLittle32(flags, (kind & 3) == 2 ? kExhaustAllowed : 0);
    message.append(flags, 4);
    message += std::string(1, '\0') + command;
  }
  WriteLittle32(message.data(), static_cast<uint32_t>(message.size()));
  return message;
}

void Check(bool property) {
  if (!property) abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1 + kMessageHeaderSize) return 0;
  const uint8_t kind = data[0];
  std::string reply(reinterpret_cast<const char*>(data + 1), size - 1);
  // The guard is given what the connection takes: a message as long as
  // its header says. Most inputs also answer the request, to reach past
  // that check.
  WriteLittle32(reply.data(), static_cast<uint32_t>(reply.size()));
  if (!(kind & 0x80)) WriteLittle32(reply.data() + 8, kRequestId);

  ConnectionGuard guard((kind & 0x40) != 0, (kind & 0x20) ? 0xF : 0, 1000, 0);
  guard.NoteRequest(Request(kind));
  if (!guard.CheckLength(static_cast<uint32_t>(reply.size())).ok()) return 0;
  BsonDocument original;
  if (!guard.Admit(&reply, &original).ok()) return 0;

  Check(reply.size() >= kMessageHeaderSize);
  const MessageHeader header = ReadMessageHeader(reply);
  Check(header.length == reply.size());
  Check(header.opcode == kOpMsg || header.opcode == kOpReply);
  Check(CheckReply(reply).ok());
  if (header.opcode == kOpMsg) {
    Check(!(MessageFlags(reply) & kChecksumPresent));
    // One body and nothing after it.
    bson_t body;
    Check(ReplyBody(reply, &body));
    Check(kMessageHeaderSize + 5 + body.len == reply.size());
  }
  return 0;
}
