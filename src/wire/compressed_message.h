// OP_COMPRESSED replies taken apart by the program itself: the message a
// compressed one carries, rebuilt as the plain message the server would
// have sent uncompressed, after checking that the compressor is one the
// connection agreed and that the content is exactly as long as declared.
// The driver is then handed the plain message and never decompresses.
#ifndef CREDIT_MIGRATE_WIRE_COMPRESSED_MESSAGE_H_
#define CREDIT_MIGRATE_WIRE_COMPRESSED_MESSAGE_H_

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/status.h"

// The compressor ids of the wire protocol.
constexpr uint8_t kNoopCompressor = 0;
constexpr uint8_t kSnappyCompressor = 1;
constexpr uint8_t kZlibCompressor = 2;
constexpr uint8_t kZstdCompressor = 3;

// The id of a compressor named in a connection string or a hello reply;
// nothing for a name this program does not know.
std::optional<uint8_t> CompressorId(std::string_view name);

// For an OP_COMPRESSED `message` (header included, whole): the plain message
// it carries, with the same request and response ids, in *plain. Fails when
// its compressor is not in `agreed` (a bit per id), when the plain message
// would be longer than `largest` bytes, when the content does not
// decompress, or when it is not exactly the declared size.
Status DecompressMessage(std::string_view message, uint32_t agreed,
                         size_t largest, std::string* plain);

#endif  // CREDIT_MIGRATE_WIRE_COMPRESSED_MESSAGE_H_
