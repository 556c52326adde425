// The framing of the wire protocol as this program reads it: the standard
// message header, the documents a reply carries (OP_MSG sections, OP_REPLY
// documents) checked to the bottom before anything parses them, and the
// name of the command a request carries. Pure functions over messages held
// whole in memory; nothing here touches a connection.
#ifndef CREDIT_MIGRATE_WIRE_WIRE_MESSAGE_H_
#define CREDIT_MIGRATE_WIRE_WIRE_MESSAGE_H_

#include <bson/bson.h>

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "base/status.h"

constexpr size_t kMessageHeaderSize = 16;
constexpr int32_t kOpReply = 1;
constexpr int32_t kOpQuery = 2004;
constexpr int32_t kOpCompressed = 2012;
constexpr int32_t kOpMsg = 2013;

// OP_MSG flag bits. Bits 0 to 15 are required: a reader must know them.
constexpr uint32_t kChecksumPresent = 1;
constexpr uint32_t kMoreToCome = 1u << 1;
constexpr uint32_t kExhaustAllowed = 1u << 16;
constexpr uint32_t kRequiredFlags = 0xFFFF;

struct MessageHeader {
  uint32_t length = 0;
  int32_t request_id = 0;
  int32_t response_to = 0;
  int32_t opcode = 0;
};

uint32_t ReadLittle32(const char* data);
void WriteLittle32(char* data, uint32_t value);

// The header at the start of `message`, which holds at least 16 bytes.
MessageHeader ReadMessageHeader(std::string_view message);

// True when the `length` bytes at `data` are one BSON document whose every
// element, nested documents, arrays and code scopes included, is sound.
// The walk keeps its own stack, so no nesting depth can exhaust the
// thread's.
bool IsWholeDocument(const uint8_t* data, size_t length);

// Ok when `message` (header included, its length already checked against
// the header's) is an OP_MSG or OP_REPLY whose framing is sound and whose
// documents are whole; else a failure saying what is wrong. An OP_MSG must
// hold exactly one body section and nothing else (no server reply carries
// a document sequence), set no required flag but the checksum and
// moreToCome, and carry a checksum that matches when it says it has one.
Status CheckReply(std::string_view message);

// An OP_MSG that CheckReply accepted, without its checksum: the flag
// cleared and the length made four bytes less. Any other message is left
// as it is.
void StripChecksum(std::string* message);

// The flags of an OP_MSG of at least 20 bytes; 0 for any other message.
uint32_t MessageFlags(std::string_view message);

// The body section of an OP_MSG, pointing into `message`; false for any
// other message.
bool ReplyBody(std::string_view message, bson_t* body);

// The document a reply that CheckReply accepted answers with: an OP_MSG's
// body or an OP_REPLY's first document, pointing into `message`.
bool ReplyDocument(std::string_view message, bson_t* document);

// The name of the command a request carries (the first key of an OP_MSG's
// body, or of an OP_QUERY's query), from the first bytes of the request;
// empty when they do not tell (a compressed request, too few bytes).
std::string_view RequestCommandName(std::string_view request);

#endif  // CREDIT_MIGRATE_WIRE_WIRE_MESSAGE_H_
