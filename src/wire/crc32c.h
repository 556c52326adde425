// CRC-32C (Castagnoli), the checksum an OP_MSG may carry in its last four
// bytes.
#ifndef CREDIT_MIGRATE_WIRE_CRC32C_H_
#define CREDIT_MIGRATE_WIRE_CRC32C_H_

#include <cstdint>
#include <string_view>

uint32_t Crc32c(std::string_view data);

#endif  // CREDIT_MIGRATE_WIRE_CRC32C_H_
