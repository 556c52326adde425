#include "store/document_batch.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "wire/bson_owner.h"

namespace {

BsonDocument Numbered(int i) {
  BsonDocument document = BsonDocument::New();
  BSON_APPEND_INT32(document.get(), "n", i);
  BSON_APPEND_UTF8(document.get(), "text", std::string(i * 3, 'x').c_str());
  return document;
}

// The command as the driver's own builder writes it.
BsonDocument Expected(const std::string& collection, int count) {
  BsonDocument insert = BsonDocument::New();
  BSON_APPEND_UTF8(insert.get(), "insert", collection.c_str());
  BSON_APPEND_BOOL(insert.get(), "ordered", true);
  bson_t array;
  BSON_APPEND_ARRAY_BEGIN(insert.get(), "documents", &array);
  for (int i = 0; i < count; ++i) {
    BSON_APPEND_DOCUMENT(&array, std::to_string(i).c_str(), Numbered(i).get());
  }
  bson_append_array_end(insert.get(), &array);
  return insert;
}

std::vector<uint8_t> Bytes(const bson_t& document) {
  const uint8_t* data = bson_get_data(&document);
  return {data, data + document.len};
}

TEST(DocumentBatch, HoldsTheInsertCommandOfItsDocuments) {
  // Past ten documents the keys grow a digit; the command is taken whole
  // part-way and appended to again.
  for (int count : {0, 1, 3, 12}) {
    DocumentBatch batch("Order");
    for (int i = 0; i < count; ++i) {
      batch.Append(*Numbered(i).get());
      if (i == 1) {
        bson_t partial;
        batch.Command(&partial);
        EXPECT_EQ(Bytes(partial), Bytes(*Expected("Order", 2).get()));
      }
    }
    bson_t command;
    batch.Command(&command);
    EXPECT_TRUE(bson_validate(&command, BSON_VALIDATE_NONE, nullptr));
    EXPECT_EQ(Bytes(command), Bytes(*Expected("Order", count).get())) << count;
    ASSERT_EQ(batch.size(), static_cast<size_t>(count));
    for (int i = 0; i < count; ++i) {
      bson_t view;
      batch.View(i, &view);
      EXPECT_EQ(Bytes(view), Bytes(*Numbered(i).get())) << i;
      EXPECT_EQ(batch.Length(i), Numbered(i)->len);
    }
  }
}

TEST(DocumentBatch, StartsAnewOnceReleased) {
  DocumentBatch batch("Keys");
  batch.Append(*Numbered(5).get());
  batch.Release();
  batch.Append(*Numbered(0).get());
  bson_t command;
  batch.Command(&command);
  EXPECT_EQ(Bytes(command), Bytes(*Expected("Keys", 1).get()));
}

}  // namespace
