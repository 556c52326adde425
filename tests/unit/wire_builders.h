// Wire messages built byte by byte for the tests of the reply checks:
// OP_MSG and OP_REPLY replies, OP_MSG and OP_QUERY requests, with any
// flags, sections and ids.
#ifndef CREDIT_MIGRATE_TESTS_UNIT_WIRE_BUILDERS_H_
#define CREDIT_MIGRATE_TESTS_UNIT_WIRE_BUILDERS_H_

#include <bson/bson.h>

#include <cstdint>
#include <string>

#include "bson_json.h"
#include "wire/crc32c.h"
#include "wire/wire_message.h"

inline std::string Bytes(const bson_t& document) {
  return std::string(reinterpret_cast<const char*>(bson_get_data(&document)),
                     document.len);
}

inline std::string JsonBytes(const std::string& json) {
  return Bytes(*FromJson(json));
}

// An OP_MSG of the given sections after the flags.
inline std::string OpMsg(const std::string& sections, uint32_t flags = 0,
                         int32_t opcode = kOpMsg, int32_t request_id = 0,
                         int32_t response_to = 0) {
  std::string message(16, '\0');
  message.append(reinterpret_cast<const char*>(&flags), 4);
  message += sections;
  WriteLittle32(message.data(), static_cast<uint32_t>(message.size()));
  WriteLittle32(message.data() + 4, static_cast<uint32_t>(request_id));
  WriteLittle32(message.data() + 8, static_cast<uint32_t>(response_to));
  WriteLittle32(message.data() + 12, static_cast<uint32_t>(opcode));
  return message;
}

inline std::string Body(const std::string& document) {
  return std::string(1, '\0') + document;
}

inline std::string Sequence(const std::string& name,
                            const std::string& documents) {
  std::string section(1, '\x01');
  std::string size(4, '\0');
  WriteLittle32(size.data(),
                static_cast<uint32_t>(4 + name.size() + 1 + documents.size()));
  return section + size + name + std::string(1, '\0') + documents;
}

// `message` (an OP_MSG) with the checksum flag and its CRC-32C, or
// `checksum` in place of the right one.
inline std::string WithChecksum(std::string message,
                                const uint32_t* checksum = nullptr) {
  WriteLittle32(message.data() + 16,
                ReadLittle32(message.data() + 16) | kChecksumPresent);
  WriteLittle32(message.data(), static_cast<uint32_t>(message.size() + 4));
  char crc[4];
  WriteLittle32(crc, checksum != nullptr ? *checksum : Crc32c(message));
  return message + std::string(crc, 4);
}

inline std::string OpReply(const std::string& documents, uint32_t count,
                           int32_t response_to = 0) {
  std::string message(36, '\0');
  WriteLittle32(message.data() + 8, static_cast<uint32_t>(response_to));
  WriteLittle32(message.data() + 12, kOpReply);
  WriteLittle32(message.data() + 32, count);
  message += documents;
  WriteLittle32(message.data(), static_cast<uint32_t>(message.size()));
  return message;
}

// An OP_QUERY command request, as the driver's monitors poll with.
inline std::string OpQuery(const std::string& command, int32_t request_id) {
  std::string query(16, '\0');
  WriteLittle32(query.data() + 4, static_cast<uint32_t>(request_id));
  WriteLittle32(query.data() + 12, kOpQuery);
  query += std::string(4, '\0') + "admin.$cmd" + std::string(1, '\0') +
           std::string(8, '\0') + command;
  WriteLittle32(query.data(), static_cast<uint32_t>(query.size()));
  return query;
}

#endif  // CREDIT_MIGRATE_TESTS_UNIT_WIRE_BUILDERS_H_
