#include "wire/extended_json.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

namespace {

struct Case {
  const char* name;
  void (*append)(bson_t*);
  const char* expected;
};

const Case kCases[] = {
    {"int32", [](bson_t* d) { BSON_APPEND_INT32(d, "a", 1); },
     R"({"a": {"$numberInt":"1"}})"},
    {"int64", [](bson_t* d) { BSON_APPEND_INT64(d, "a", -5); },
     R"({"a": {"$numberLong":"-5"}})"},
    {"whole double gets a fraction",
     [](bson_t* d) { BSON_APPEND_DOUBLE(d, "a", 2); },
     R"({"a": {"$numberDouble":"2.0"}})"},
    {"double", [](bson_t* d) { BSON_APPEND_DOUBLE(d, "a", 2.5); },
     R"({"a": {"$numberDouble":"2.5"}})"},
    {"infinity",
     [](bson_t* d) {
       BSON_APPEND_DOUBLE(d, "a", -std::numeric_limits<double>::infinity());
     },
     R"({"a": {"$numberDouble":"-Infinity"}})"},
    {"string escapes",
     [](bson_t* d) { BSON_APPEND_UTF8(d, "a", "q\"b\\\n\x01"); },
     R"({"a": "q\"b\\\n\u0001"})"},
    {"nested document and array without blanks",
     [](bson_t* d) {
       bson_t child, list;
       BSON_APPEND_DOCUMENT_BEGIN(d, "rule", &child);
       BSON_APPEND_BOOL(&child, "ok", false);
       BSON_APPEND_ARRAY_BEGIN(&child, "ids", &list);
       BSON_APPEND_INT32(&list, "0", 7);
       BSON_APPEND_NULL(&list, "1");
       bson_append_array_end(&child, &list);
       bson_append_document_end(d, &child);
     },
     R"({"rule": {"ok":false,"ids":[{"$numberInt":"7"},null]}})"},
    {"several elements joined by comma",
     [](bson_t* d) {
       BSON_APPEND_UTF8(d, "failingDocumentId", "x");
       BSON_APPEND_INT32(d, "n", 2);
     },
     R"({"failingDocumentId": "x","n": {"$numberInt":"2"}})"},
    {"date", [](bson_t* d) { BSON_APPEND_DATE_TIME(d, "at", -1); },
     R"({"at": {"$date":{"$numberLong":"-1"}}})"},
    {"binary",
     [](bson_t* d) {
       const uint8_t bytes[] = {1, 2, 3};
       BSON_APPEND_BINARY(d, "b", BSON_SUBTYPE_UUID, bytes, 3);
     },
     R"({"b": {"$binary":{"base64":"AQID","subType":"04"}}})"},
    {"timestamp and keys",
     [](bson_t* d) {
       BSON_APPEND_TIMESTAMP(d, "t", 5, 6);
       BSON_APPEND_MINKEY(d, "lo");
       BSON_APPEND_MAXKEY(d, "hi");
     },
     R"({"t": {"$timestamp":{"t":5,"i":6}},"lo": {"$minKey":1},"hi": {"$maxKey":1}})"},
    {"empty", [](bson_t*) {}, "{}"},
};

TEST(DetailsText, RendersCanonicalExtendedJson) {
  for (const Case& c : kCases) {
    bson_t document = BSON_INITIALIZER;
    c.append(&document);
    EXPECT_EQ(DetailsText(document), c.expected) << c.name;
    bson_destroy(&document);
  }
}

// {"a": {"a": ... {"a": 1}}}, `levels` documents below the top.
std::string Nested(int levels) {
  // A wrapper: bson_t's alignment attribute would be dropped as a template
  // argument.
  struct Level {
    bson_t document;
  };
  std::vector<Level> chain(static_cast<size_t>(levels) + 1);
  bson_init(&chain[0].document);
  for (int i = 1; i <= levels; i++) {
    bson_append_document_begin(&chain[i - 1].document, "a", 1,
                               &chain[i].document);
  }
  BSON_APPEND_INT32(&chain[levels].document, "a", 1);
  for (int i = levels; i >= 1; i--) {
    bson_append_document_end(&chain[i - 1].document, &chain[i].document);
  }
  std::string text = DetailsText(chain[0].document);
  bson_destroy(&chain[0].document);
  return text;
}

size_t Count(const std::string& text, const std::string& piece) {
  size_t count = 0;
  for (size_t at = text.find(piece); at != std::string::npos;
       at = text.find(piece, at + 1)) {
    count++;
  }
  return count;
}

TEST(DetailsText, BoundsTheDepthItRenders) {
  // Deep enough to overflow the stack if every level recursed.
  const std::string deep = Nested(10000);
  EXPECT_EQ(Count(deep, "{ ... }"), 1u);
  EXPECT_EQ(Count(deep, "\"a\""), 200u);
  EXPECT_EQ(deep.find("$numberInt"), std::string::npos);

  const std::string shallow = Nested(199);
  EXPECT_EQ(Count(shallow, "{ ... }"), 0u);
  EXPECT_NE(shallow.find(R"("a":{"$numberInt":"1"})"), std::string::npos);
}

}  // namespace
