#include "wire/compressed_message.h"

#include <gtest/gtest.h>
#include <snappy-c.h>
#include <zlib.h>
#include <zstd.h>

#include <string>

#include "wire/wire_message.h"

namespace {

constexpr uint32_t kAll = 0xf;

// A plain message: a header with ids 7 and 9 and opcode OP_MSG, then `body`.
std::string Plain(const std::string& body) {
  std::string message(16, '\0');
  WriteLittle32(message.data(), static_cast<uint32_t>(16 + body.size()));
  WriteLittle32(message.data() + 4, 7);
  WriteLittle32(message.data() + 8, 9);
  WriteLittle32(message.data() + 12, kOpMsg);
  return message + body;
}

std::string Compress(uint8_t compressor, const std::string& data) {
  std::string out;
  switch (compressor) {
    case kNoopCompressor:
      return data;
    case kSnappyCompressor: {
      size_t length = snappy_max_compressed_length(data.size());
      out.resize(length);
      EXPECT_EQ(snappy_compress(data.data(), data.size(), out.data(), &length),
                SNAPPY_OK);
      out.resize(length);
      return out;
    }
    case kZlibCompressor: {
      uLongf length = compressBound(data.size());
      out.resize(length);
      EXPECT_EQ(
          compress(reinterpret_cast<Bytef*>(out.data()), &length,
                   reinterpret_cast<const Bytef*>(data.data()), data.size()),
          Z_OK);
      out.resize(length);
      return out;
    }
    default: {
      out.resize(ZSTD_compressBound(data.size()));
      size_t length =
          ZSTD_compress(out.data(), out.size(), data.data(), data.size(), 1);
      out.resize(length);
      return out;
    }
  }
}

// The OP_COMPRESSED form of Plain(body), stating `declared` as the size.
std::string Compressed(uint8_t compressor, const std::string& body,
                       uint32_t declared, int32_t opcode = kOpMsg) {
  std::string message(25, '\0');
  WriteLittle32(message.data() + 4, 7);
  WriteLittle32(message.data() + 8, 9);
  WriteLittle32(message.data() + 12, kOpCompressed);
  WriteLittle32(message.data() + 16, static_cast<uint32_t>(opcode));
  WriteLittle32(message.data() + 20, declared);
  message[24] = static_cast<char>(compressor);
  message += Compress(compressor, body);
  WriteLittle32(message.data(), static_cast<uint32_t>(message.size()));
  return message;
}

const std::string kBody =
    std::string(4, '\0') + std::string(1, '\0') +
    std::string("\x0d\x00\x00\x00\x10ok\x00\x01\x00\x00\x00\x00", 13);

TEST(DecompressMessage, GivesThePlainMessageForEachCompressor) {
  for (uint8_t compressor :
       {kNoopCompressor, kSnappyCompressor, kZlibCompressor, kZstdCompressor}) {
    std::string plain;
    Status status = DecompressMessage(
        Compressed(compressor, kBody, kBody.size()), kAll, 1024, &plain);
    ASSERT_TRUE(status.ok()) << int{compressor} << ": " << status.message();
    EXPECT_EQ(plain, Plain(kBody)) << int{compressor};
  }
}

TEST(DecompressMessage, RefusesAWrongSizeOrAnUnagreedCompressor) {
  const uint32_t size = static_cast<uint32_t>(kBody.size());
  const std::string not_declared =
      "malformed compressed reply: content is not the declared ";
  struct Case {
    const char* name;
    std::string message;
    uint32_t agreed;
    size_t largest;
    std::string failure;
  } cases[] = {
      {"noop one byte short", Compressed(kNoopCompressor, kBody, size - 1),
       kAll, 1024, not_declared + std::to_string(size - 1) + " bytes"},
      {"noop one byte over", Compressed(kNoopCompressor, kBody, size + 1), kAll,
       1024, not_declared + std::to_string(size + 1) + " bytes"},
      {"zlib declaring more", Compressed(kZlibCompressor, kBody, size + 100),
       kAll, 1024, not_declared + std::to_string(size + 100) + " bytes"},
      {"zlib declaring less", Compressed(kZlibCompressor, kBody, size - 1),
       kAll, 1024, not_declared + std::to_string(size - 1) + " bytes"},
      {"zlib with bytes after its stream",
       Compressed(kZlibCompressor, kBody, size) + "x", kAll, 1024,
       not_declared + std::to_string(size) + " bytes"},
      {"snappy declaring more", Compressed(kSnappyCompressor, kBody, size + 1),
       kAll, 1024, not_declared + std::to_string(size + 1) + " bytes"},
      {"zstd declaring less", Compressed(kZstdCompressor, kBody, size - 1),
       kAll, 1024, not_declared + std::to_string(size - 1) + " bytes"},
      {"damaged zlib stream",
       Compressed(kZlibCompressor, kBody, size).replace(27, 3, "???"), kAll,
       1024, not_declared + std::to_string(size) + " bytes"},
      {"compressor not agreed", Compressed(kZlibCompressor, kBody, size),
       1u << kSnappyCompressor, 1024,
       "malformed compressed reply: compressor 2 was not agreed on this "
       "connection"},
      {"unknown compressor", Compressed(9, kBody, size), 0xffffffff, 1024,
       "malformed compressed reply: unknown compressor 9"},
      {"larger than accepted", Compressed(kNoopCompressor, kBody, size), kAll,
       16 + size - 1,
       "malformed compressed reply: declared size " + std::to_string(size) +
           " is larger than the largest message accepted"},
      {"a huge declared size", Compressed(kZlibCompressor, kBody, 0xffffffff),
       kAll, 64 * 1024 * 1024,
       "malformed compressed reply: declared size 4294967295 is larger than "
       "the largest message accepted"},
      {"compressed inside compressed",
       Compressed(kNoopCompressor, kBody, size, kOpCompressed), kAll, 1024,
       "malformed compressed reply: a compressed message inside another"},
      {"truncated header",
       Compressed(kNoopCompressor, kBody, size).substr(0, 20), kAll, 1024,
       "malformed compressed reply: truncated header"},
  };
  for (const Case& c : cases) {
    std::string plain;
    Status status = DecompressMessage(c.message, c.agreed, c.largest, &plain);
    ASSERT_FALSE(status.ok()) << c.name;
    EXPECT_EQ(status.message(), c.failure) << c.name;
  }
}

TEST(CompressorId, KnowsTheProtocolsNames) {
  EXPECT_EQ(CompressorId("noop"), kNoopCompressor);
  EXPECT_EQ(CompressorId("snappy"), kSnappyCompressor);
  EXPECT_EQ(CompressorId("zlib"), kZlibCompressor);
  EXPECT_EQ(CompressorId("zstd"), kZstdCompressor);
  EXPECT_EQ(CompressorId("lz4"), std::nullopt);
}

}  // namespace
