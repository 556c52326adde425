// Test documents written as MongoDB Extended JSON, which spells out every
// BSON type and keeps duplicate keys in order.
#ifndef CREDIT_MIGRATE_TESTS_UNIT_BSON_JSON_H_
#define CREDIT_MIGRATE_TESTS_UNIT_BSON_JSON_H_

#include <bson/bson.h>
#include <gtest/gtest.h>

#include <string>

#include "wire/bson_owner.h"

inline BsonDocument FromJson(const std::string& json) {
  bson_error_t error;
  BsonDocument document(
      bson_new_from_json(reinterpret_cast<const uint8_t*>(json.data()),
                         static_cast<ssize_t>(json.size()), &error));
  EXPECT_TRUE(document) << json << ": " << error.message;
  if (!document) return BsonDocument::New();
  return document;
}

inline std::string ToJson(const bson_t& document) {
  char* json = bson_as_canonical_extended_json(&document, nullptr);
  std::string text = json != nullptr ? json : "<not valid BSON>";
  bson_free(json);
  return text;
}

#endif  // CREDIT_MIGRATE_TESTS_UNIT_BSON_JSON_H_
