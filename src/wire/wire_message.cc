#include "wire/wire_message.h"

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "wire/crc32c.h"

uint32_t ReadLittle32(const char* data) {
  const auto* bytes = reinterpret_cast<const unsigned char*>(data);
  return static_cast<uint32_t>(bytes[0]) |
         static_cast<uint32_t>(bytes[1]) << 8 |
         static_cast<uint32_t>(bytes[2]) << 16 |
         static_cast<uint32_t>(bytes[3]) << 24;
}

void WriteLittle32(char* data, uint32_t value) {
  for (int i = 0; i < 4; i++) {
    data[i] = static_cast<char>((value >> (8 * i)) & 0xff);
  }
}

MessageHeader ReadMessageHeader(std::string_view message) {
  MessageHeader header;
  header.length = ReadLittle32(message.data());
  header.request_id = static_cast<int32_t>(ReadLittle32(message.data() + 4));
  header.response_to = static_cast<int32_t>(ReadLittle32(message.data() + 8));
  header.opcode = static_cast<int32_t>(ReadLittle32(message.data() + 12));
  return header;
}

bool IsWholeDocument(const uint8_t* data, size_t length) {
  bson_t top;
  if (length > UINT32_MAX || !bson_init_static(&top, data, length)) {
    return false;
  }
  // bson_iter_t asks for an alignment that a container's element type
  // loses unless it is spelled on a type of its own.
  struct alignas(bson_iter_t) OpenDocument {
    bson_iter_t it;
  };
  std::vector<OpenDocument> open(1);
  if (!bson_iter_init(&open.back().it, &top)) return false;
  while (!open.empty()) {
    bson_iter_t& it = open.back().it;
    if (!bson_iter_next(&it)) {
      // The iterator marks where it stopped when it stopped on damage.
      if (it.err_off != 0) return false;
      open.pop_back();
      continue;
    }
    uint32_t nested_length = 0;
    const uint8_t* nested = nullptr;
    switch (bson_iter_type(&it)) {
      case BSON_TYPE_DOCUMENT:
        bson_iter_document(&it, &nested_length, &nested);
        break;
      case BSON_TYPE_ARRAY:
        bson_iter_array(&it, &nested_length, &nested);
        break;
      case BSON_TYPE_CODEWSCOPE: {
        uint32_t code_length = 0;
        bson_iter_codewscope(&it, &code_length, &nested_length, &nested);
        break;
      }
      default:
        continue;
    }
    // Unlike bson_iter_recurse, this checks the nested document's own
    // length and its closing zero byte, which every walk below relies on.
    bson_t document;
    bson_iter_t child;
    if (nested == nullptr ||
        !bson_init_static(&document, nested, nested_length) ||
        !bson_iter_init(&child, &document)) {
      return false;
    }
    open.push_back({child});  // `it` is not used past this point
  }
  return true;
}

namespace {

Status Malformed(const std::string& what) {
  return Status::Failure("malformed reply: " + what);
}

// The BSON document at `at`, within `end`: its length, or 0 when it does not
// fit or is not whole.
size_t DocumentAt(std::string_view message, size_t at, size_t end) {
  if (at + 5 > end) return 0;
  const uint32_t length = ReadLittle32(message.data() + at);
  if (length < 5 || length > end - at) return 0;
  if (!IsWholeDocument(reinterpret_cast<const uint8_t*>(message.data() + at),
                       length)) {
    return 0;
  }
  return length;
}

Status CheckOpMsg(std::string_view message) {
  if (message.size() < kMessageHeaderSize + 4) {
    return Malformed("OP_MSG without flags");
  }
  const uint32_t flags = ReadLittle32(message.data() + kMessageHeaderSize);
  if (const uint32_t unknown =
          flags & kRequiredFlags & ~(kChecksumPresent | kMoreToCome)) {
    char bits[16];
    std::snprintf(bits, sizeof bits, "0x%x", unknown);
    return Malformed(std::string("unknown required flag bits ") + bits);
  }
  size_t end = message.size();
  if (flags & kChecksumPresent) {
    if (end < kMessageHeaderSize + 8) return Malformed("no room for checksum");
    end -= 4;
    if (Crc32c(message.substr(0, end)) != ReadLittle32(message.data() + end)) {
      return Malformed("checksum does not match");
    }
  }
  int bodies = 0;
  size_t at = kMessageHeaderSize + 4;
  while (at < end) {
    const char kind = message[at++];
    if (kind == 0) {
      const size_t length = DocumentAt(message, at, end);
      if (length == 0) return Malformed("the body is not a whole document");
      bodies++;
      at += length;
    } else if (kind == 1) {
      return Malformed("a document sequence in a reply");
    } else {
      return Malformed("unknown section kind " +
                       std::to_string(static_cast<unsigned char>(kind)));
    }
  }
  if (bodies != 1) return Malformed("OP_MSG without exactly one body");
  return Status::Ok();
}

Status CheckOpReply(std::string_view message) {
  // Flags, cursor id, starting point and count before the documents.
  constexpr size_t kDocumentsAt = kMessageHeaderSize + 20;
  if (message.size() < kDocumentsAt) return Malformed("truncated OP_REPLY");
  const uint32_t count = ReadLittle32(message.data() + kMessageHeaderSize + 16);
  size_t at = kDocumentsAt;
  uint32_t seen = 0;
  while (at < message.size()) {
    const size_t length = DocumentAt(message, at, message.size());
    if (length == 0) return Malformed("a document of OP_REPLY is not whole");
    at += length;
    seen++;
  }
  if (seen != count) return Malformed("OP_REPLY count does not match");
  return Status::Ok();
}

}  // namespace

Status CheckReply(std::string_view message) {
  if (message.size() < kMessageHeaderSize) return Malformed("short header");
  const MessageHeader header = ReadMessageHeader(message);
  if (header.opcode == kOpMsg) return CheckOpMsg(message);
  if (header.opcode == kOpReply) return CheckOpReply(message);
  return Malformed("unexpected opcode " + std::to_string(header.opcode));
}

void StripChecksum(std::string* message) {
  const uint32_t flags = MessageFlags(*message);
  if (!(flags & kChecksumPresent)) return;
  message->resize(message->size() - 4);
  WriteLittle32(message->data() + kMessageHeaderSize,
                flags & ~kChecksumPresent);
  WriteLittle32(message->data(), static_cast<uint32_t>(message->size()));
}

uint32_t MessageFlags(std::string_view message) {
  if (message.size() < kMessageHeaderSize + 4 ||
      ReadMessageHeader(message).opcode != kOpMsg) {
    return 0;
  }
  return ReadLittle32(message.data() + kMessageHeaderSize);
}

bool ReplyDocument(std::string_view message, bson_t* document) {
  if (ReplyBody(message, document)) return true;
  constexpr size_t kDocumentsAt = kMessageHeaderSize + 20;
  if (message.size() < kDocumentsAt + 5 ||
      ReadMessageHeader(message).opcode != kOpReply) {
    return false;
  }
  const uint32_t length = ReadLittle32(message.data() + kDocumentsAt);
  return length <= message.size() - kDocumentsAt &&
         bson_init_static(
             document,
             reinterpret_cast<const uint8_t*>(message.data() + kDocumentsAt),
             length);
}

bool ReplyBody(std::string_view message, bson_t* body) {
  if (message.size() < kMessageHeaderSize + 4 ||
      ReadMessageHeader(message).opcode != kOpMsg) {
    return false;
  }
  const uint32_t flags = ReadLittle32(message.data() + kMessageHeaderSize);
  size_t end = message.size() - ((flags & kChecksumPresent) ? 4 : 0);
  size_t at = kMessageHeaderSize + 4;
  while (at + 5 <= end) {
    const char kind = message[at++];
    const uint32_t length = ReadLittle32(message.data() + at);
    if (length < 4 || length > end - at) return false;
    if (kind == 0) {
      return bson_init_static(
          body, reinterpret_cast<const uint8_t*>(message.data() + at), length);
    }
    at += length;
  }
  return false;
}

std::string_view RequestCommandName(std::string_view request) {
  if (request.size() < kMessageHeaderSize) return {};
  const MessageHeader header = ReadMessageHeader(request);
  size_t at = 0;
  if (header.opcode == kOpMsg) {
    // Flags, then the first section, which the driver makes the body.
    at = kMessageHeaderSize + 4;
    if (at >= request.size() || request[at] != 0) return {};
    at += 1;
  } else if (header.opcode == kOpQuery) {
    // Flags, then the collection name, then skip and limit.
    at = kMessageHeaderSize + 4;
    const void* nul = at < request.size() ? memchr(request.data() + at, '\0',
                                                   request.size() - at)
                                          : nullptr;
    if (nul == nullptr) return {};
    at = static_cast<size_t>(static_cast<const char*>(nul) - request.data()) +
         1 + 8;
  } else {
    return {};
  }
  // The document's length, then the first element's type and its key.
  at += 5;
  if (at >= request.size()) return {};
  const void* nul = memchr(request.data() + at, '\0', request.size() - at);
  if (nul == nullptr) return {};
  return request.substr(
      at,
      static_cast<size_t>(static_cast<const char*>(nul) - request.data()) - at);
}
