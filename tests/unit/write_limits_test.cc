#include "store/write_limits.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "wire/bson_owner.h"

namespace {

// A document of exactly `bytes` bytes: {"t": "xx..."}.
BsonDocument DocumentOfSize(size_t bytes) {
  BsonDocument document = BsonDocument::New();
  const size_t overhead = 4 + 1 + 2 + 4 + 1 + 1;  // length, type, key, text
  std::string text(bytes - overhead, 'x');
  BSON_APPEND_UTF8(document.get(), "t", text.c_str());
  EXPECT_EQ(document->len, bytes);
  return document;
}

struct Case {
  const char* name;
  std::vector<size_t> sizes;  // of the documents, from `begin` on
  size_t most;
  WriteLimits limits;
  size_t expected_end;
};

// Room for exactly three 1,000-byte documents beside the envelope.
constexpr size_t kBudget = kCommandEnvelopeBytes + 5 + 3 * (1 + 2 + 1000);

const Case kCases[] = {
    {"stops at the batch size", {20, 20, 20, 20}, 3, {}, 3},
    {"stops at the server's count limit", {20, 20, 20, 20}, 1000, {2}, 2},
    {"takes what is left", {20, 20}, 1000, {}, 2},
    {"three documents fill the byte budget exactly",
     {1000, 1000, 1000, 1000},
     1000,
     {100000, kBudget, 48000000},
     3},
    {"the message limit binds when smaller",
     {1000, 1000, 1000, 1000},
     1000,
     {100000, 16 * 1024 * 1024, kBudget - 1},
     2},
    {"a document larger than the budget goes alone",
     {kBudget * 2, 20},
     1000,
     {100000, kBudget, 48000000},
     1},
    {"a batch size of 0 still sends one", {20, 20}, 0, {}, 1},
};

TEST(NextCommandEnd, CutsAtTheFirstLimitReached) {
  for (const Case& c : kCases) {
    DocumentBatch batch("c");  // its first document lies before `begin`
    batch.Append(*DocumentOfSize(20));
    for (size_t size : c.sizes) batch.Append(*DocumentOfSize(size));
    EXPECT_EQ(NextCommandEnd(batch, 1, c.most, c.limits), 1 + c.expected_end)
        << c.name;
  }
}

}  // namespace
