#include "wire/compressed_message.h"

#include <snappy-c.h>
#include <zlib.h>
#include <zstd.h>

#include <cstring>

#include "wire/wire_message.h"

namespace {

// Original opcode, uncompressed size and compressor id follow the header.
constexpr size_t kContentAt = kMessageHeaderSize + 9;

Status Refused(const std::string& what) {
  return Status::Failure("malformed compressed reply: " + what);
}

// Inflates all of `in` into exactly `size` bytes at `out`; false when the
// stream is damaged or holds a different amount.
bool Inflate(std::string_view in, char* out, size_t size) {
  z_stream stream{};
  if (inflateInit(&stream) != Z_OK) return false;
  stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  stream.avail_in = static_cast<uInt>(in.size());
  stream.next_out = reinterpret_cast<Bytef*>(out);
  stream.avail_out = static_cast<uInt>(size);
  int result = inflate(&stream, Z_FINISH);
  const bool whole =
      result == Z_STREAM_END && stream.avail_out == 0 && stream.avail_in == 0;
  inflateEnd(&stream);
  return whole;
}

}  // namespace

std::optional<uint8_t> CompressorId(std::string_view name) {
  if (name == "noop") return kNoopCompressor;
  if (name == "snappy") return kSnappyCompressor;
  if (name == "zlib") return kZlibCompressor;
  if (name == "zstd") return kZstdCompressor;
  return std::nullopt;
}

Status DecompressMessage(std::string_view message, uint32_t agreed,
                         size_t largest, std::string* plain) {
  if (message.size() < kContentAt) return Refused("truncated header");
  const MessageHeader header = ReadMessageHeader(message);
  const uint32_t original_opcode =
      ReadLittle32(message.data() + kMessageHeaderSize);
  const uint32_t size = ReadLittle32(message.data() + kMessageHeaderSize + 4);
  const uint8_t compressor =
      static_cast<uint8_t>(message[kMessageHeaderSize + 8]);
  if (compressor > 31 || !(agreed & (1u << compressor))) {
    return Refused("compressor " + std::to_string(compressor) +
                   " was not agreed on this connection");
  }
  if (static_cast<int32_t>(original_opcode) == kOpCompressed) {
    return Refused("a compressed message inside another");
  }
  if (largest < kMessageHeaderSize || size > largest - kMessageHeaderSize) {
    return Refused("declared size " + std::to_string(size) +
                   " is larger than the largest message accepted");
  }
  const std::string_view content = message.substr(kContentAt);

  std::string out(kMessageHeaderSize + size, '\0');
  char* body = out.data() + kMessageHeaderSize;
  bool exact = false;
  switch (compressor) {
    case kNoopCompressor:
      exact = content.size() == size;
      if (exact) memcpy(body, content.data(), size);
      break;
    case kSnappyCompressor: {
      size_t length = 0;
      exact = snappy_uncompressed_length(content.data(), content.size(),
                                         &length) == SNAPPY_OK &&
              length == size &&
              snappy_uncompress(content.data(), content.size(), body,
                                &length) == SNAPPY_OK &&
              length == size;
      break;
    }
    case kZlibCompressor:
      exact = Inflate(content, body, size);
      break;
    case kZstdCompressor: {
      const unsigned long long declared =
          ZSTD_getFrameContentSize(content.data(), content.size());
      // A frame that states another size is refused before any work.
      if (declared != ZSTD_CONTENTSIZE_ERROR &&
          (declared == ZSTD_CONTENTSIZE_UNKNOWN || declared == size)) {
        const size_t length =
            ZSTD_decompress(body, size, content.data(), content.size());
        exact = !ZSTD_isError(length) && length == size;
      }
      break;
    }
    default:
      return Refused("unknown compressor " + std::to_string(compressor));
  }
  if (!exact) {
    return Refused("content is not the declared " + std::to_string(size) +
                   " bytes");
  }
  WriteLittle32(out.data(), static_cast<uint32_t>(out.size()));
  WriteLittle32(out.data() + 4, static_cast<uint32_t>(header.request_id));
  WriteLittle32(out.data() + 8, static_cast<uint32_t>(header.response_to));
  WriteLittle32(out.data() + 12, original_opcode);
  *plain = std::move(out);
  return Status::Ok();
}
