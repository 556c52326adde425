#include "store/encode_record.h"

#include <bson/bson.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "bson_json.h"
#include "migrate/models.h"

namespace {

struct Entry {
  std::string Name;

  static constexpr std::string_view kName = "Entry";
  static constexpr auto kFields = std::make_tuple(Field("name", &Entry::Name));
};

// Every kind twice: once always written, once left out while empty.
struct Probe {
  std::string Text;
  int64_t Integer = 0;
  bool Boolean = false;
  Instant When;
  Entry Nested;
  std::vector<Entry> List;
  std::string OptionalText;
  int64_t OptionalInteger = 0;
  bool OptionalBoolean = false;
  Instant OptionalWhen;
  Entry OptionalNested;
  std::vector<Entry> OptionalList;

  static constexpr std::string_view kName = "Probe";
  static constexpr auto kFields = std::make_tuple(
      Field("text", &Probe::Text), Field("integer", &Probe::Integer),
      Field("boolean", &Probe::Boolean), Field("when", &Probe::When),
      Field("nested", &Probe::Nested), Field("list", &Probe::List),
      Field("optText", &Probe::OptionalText, kOmitEmpty),
      Field("optInteger", &Probe::OptionalInteger, kOmitEmpty),
      Field("optBoolean", &Probe::OptionalBoolean, kOmitEmpty),
      Field("optWhen", &Probe::OptionalWhen, kOmitEmpty),
      Field("optNested", &Probe::OptionalNested, kOmitEmpty),
      Field("optList", &Probe::OptionalList, kOmitEmpty));
};

Probe Filled() {
  Probe p;
  p.Text = p.OptionalText = "t";
  p.Integer = p.OptionalInteger = -1;
  p.Boolean = p.OptionalBoolean = true;
  p.When = p.OptionalWhen = Instant{0, 0};
  p.Nested.Name = p.OptionalNested.Name = "n";
  p.List = p.OptionalList = {Entry{"a"}, Entry{"b"}};
  return p;
}

struct RecordCase {
  const char* name;
  std::string (*encode)();
  const char* json;  // canonical Extended JSON of the encoded document
};

template <typename T>
std::string Encoded(const T& record) {
  return ToJson(*EncodeRecord(record));
}

const RecordCase kRecordCases[] = {
    {"fresh probe: flagged empties left out, nested record kept",
     [] { return Encoded(Probe{}); },
     R"({ "text" : "", "integer" : { "$numberInt" : "0" }, )"
     R"("boolean" : false, )"
     R"("when" : { "$date" : { "$numberLong" : "-62135596800000" } }, )"
     R"("nested" : { "name" : "" }, "list" : [  ], )"
     R"("optNested" : { "name" : "" } })"},
    {"filled probe: every field written in declaration order",
     [] { return Encoded(Filled()); },
     R"({ "text" : "t", "integer" : { "$numberInt" : "-1" }, )"
     R"("boolean" : true, "when" : { "$date" : { "$numberLong" : "0" } }, )"
     R"("nested" : { "name" : "n" }, )"
     R"("list" : [ { "name" : "a" }, { "name" : "b" } ], )"
     R"("optText" : "t", "optInteger" : { "$numberInt" : "-1" }, )"
     R"("optBoolean" : true, )"
     R"("optWhen" : { "$date" : { "$numberLong" : "0" } }, )"
     R"("optNested" : { "name" : "n" }, )"
     R"("optList" : [ { "name" : "a" }, { "name" : "b" } ] })"},
    {"key record",
     [] {
       return Encoded(
           KeyModelNew{"ABCD", 3000000000, Instant{1, 0}, Instant{2, 0}});
     },
     R"({ "key" : "ABCD", "creditsAmount" : { "$numberLong" : "3000000000" }, )"
     R"("createdAt" : { "$date" : { "$numberLong" : "1000" } }, )"
     R"("updatedAt" : { "$date" : { "$numberLong" : "2000" } } })"},
    {"new order keeps guaranteeBoost false and empty texts",
     [] {
       OrderModelNew order;
       order.State = OrderModelNewState("Finished");
       order.CreditsRedeemed = order.ClaimsRedeemed = 5;
       order.CreatedAt = order.UpdatedAt = Instant{0, 0};
       return Encoded(order);
     },
     R"({ "discordId" : "", "creditsRedeemed" : { "$numberInt" : "5" }, )"
     R"("claimsRedeemed" : { "$numberInt" : "5" }, "claimsReceived" : "", )"
     R"("state" : "Finished", "guaranteeBoost" : false, )"
     R"("createdAt" : { "$date" : { "$numberLong" : "0" } }, )"
     R"("updatedAt" : { "$date" : { "$numberLong" : "0" } } })"},
    {"zero instants left out of a customer",
     [] {
       return Encoded(CustomerModelNew{"42", Instant{}, Instant{}});
     },
     R"({ "discordId" : "42" })"},
    {"bank record",
     [] {
       return Encoded(BankModelNew{"", -1, Instant{0, 0}, Instant{0, 0}});
     },
     R"({ "discordId" : "", "credits" : { "$numberInt" : "-1" }, )"
     R"("createdAt" : { "$date" : { "$numberLong" : "0" } }, )"
     R"("updatedAt" : { "$date" : { "$numberLong" : "0" } } })"},
    {"old order writes its nested records, empty ones included",
     [] {
       OrderModelOld order;
       order.Filled.Info.resize(1);
       return Encoded(order);
     },
     R"({ "key" : "", )"
     R"("date" : { "$date" : { "$numberLong" : "-62135596800000" } }, )"
     R"("refunded" : {  }, "user" : { "discordId" : "" }, )"
     R"("claims" : { "$numberInt" : "0" }, "bought" : false, )"
     R"("removed" : false, "filled" : { "info" : [ { "nitroType" : "" } ] } })"},
};

TEST(EncodeRecord, Documents) {
  for (const RecordCase& c : kRecordCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.encode(), c.json);
  }
}

struct IntegerCase {
  const char* name;
  int64_t value;
  bson_type_t type;
};

const IntegerCase kIntegerCases[] = {
    {"zero", 0, BSON_TYPE_INT32},
    {"int32 maximum", 2147483647, BSON_TYPE_INT32},
    {"one above int32", 2147483648, BSON_TYPE_INT64},
    {"int32 minimum", -2147483648LL, BSON_TYPE_INT32},
    {"one below int32", -2147483649LL, BSON_TYPE_INT64},
    {"int64 maximum", INT64_MAX, BSON_TYPE_INT64},
    {"int64 minimum", INT64_MIN, BSON_TYPE_INT64},
};

TEST(EncodeRecord, IntegerWidths) {
  for (const IntegerCase& c : kIntegerCases) {
    SCOPED_TRACE(c.name);
    BankModelNew bank;
    bank.Credits = c.value;
    BsonDocument document = EncodeRecord(bank);
    bson_iter_t iter;
    ASSERT_TRUE(bson_iter_init_find(&iter, document.get(), "credits"));
    EXPECT_EQ(bson_iter_type(&iter), c.type);
    EXPECT_EQ(bson_iter_as_int64(&iter), c.value);
  }
}

struct DateTimeCase {
  const char* name;
  Instant instant;
  int64_t millis;
};

// 2023-05-01T12:00:00Z.
constexpr int64_t kNoon = 1682942400;

const DateTimeCase kDateTimeCases[] = {
    {"part below a millisecond dropped",
     {kNoon, 123900000},
     kNoon * 1000 + 123},
    {"half a millisecond before the epoch", {-1, 999500000}, -1},
    {"one nanosecond before the epoch", {-1, 999999999}, -1},
    {"exact millisecond before the epoch", {-1, 999000000}, -1},
    {"the epoch", {0, 0}, 0},
    {"lowest millisecond", Instant::FromUnixMillis(INT64_MIN), INT64_MIN},
    {"highest millisecond", Instant::FromUnixMillis(INT64_MAX), INT64_MAX},
};

TEST(EncodeRecord, DateTimesInMillisecondsTowardsThePast) {
  for (const DateTimeCase& c : kDateTimeCases) {
    SCOPED_TRACE(c.name);
    KeyModelNew key;
    key.CreatedAt = c.instant;
    BsonDocument document = EncodeRecord(key);
    bson_iter_t iter;
    ASSERT_TRUE(bson_iter_init_find(&iter, document.get(), "createdAt"));
    EXPECT_EQ(bson_iter_type(&iter), BSON_TYPE_DATE_TIME);
    EXPECT_EQ(bson_iter_date_time(&iter), c.millis);
  }
}

TEST(EncodeRecord, TextsKeepEveryByte) {
  const std::string kBytes("a\0b\xff\xc3(", 6);
  KeyModelNew key;
  key.Key = kBytes;
  BsonDocument document = EncodeRecord(key);
  bson_iter_t iter;
  ASSERT_TRUE(bson_iter_init_find(&iter, document.get(), "key"));
  ASSERT_EQ(bson_iter_type(&iter), BSON_TYPE_UTF8);
  uint32_t length;
  const char* bytes = bson_iter_utf8(&iter, &length);
  EXPECT_EQ(std::string(bytes, length), kBytes);
}

std::vector<std::string> TopLevelKeys(const bson_t& document) {
  std::vector<std::string> keys;
  bson_iter_t iter;
  bson_iter_init(&iter, &document);
  while (bson_iter_next(&iter)) keys.emplace_back(bson_iter_key(&iter));
  return keys;
}

TEST(EnsureDocumentId, PutsAFreshObjectIdFirst) {
  const KeyModelNew key{"ABCD", 7, Instant{1, 0}, Instant{2, 0}};
  BsonDocument encoded = EncodeRecord(key);
  IdentifiedDocument result = EnsureDocumentId(*encoded);

  EXPECT_EQ(TopLevelKeys(*result.document),
            (std::vector<std::string>{"_id", "key", "creditsAmount",
                                      "createdAt", "updatedAt"}));
  bson_iter_t iter;
  ASSERT_TRUE(bson_iter_init_find(&iter, result.document.get(), "_id"));
  ASSERT_EQ(bson_iter_type(&iter), BSON_TYPE_OID);
  ASSERT_EQ(result.id.get().value_type, BSON_TYPE_OID);
  EXPECT_EQ(
      bson_oid_compare(bson_iter_oid(&iter), &result.id.get().value.v_oid), 0);
  // Everything after the identifier is the input, byte for byte.
  const uint32_t kIdElement = 1 + 4 + 12;
  ASSERT_EQ(result.document->len, encoded->len + kIdElement);
  EXPECT_EQ(std::memcmp(bson_get_data(result.document.get()) + 4 + kIdElement,
                        bson_get_data(encoded.get()) + 4, encoded->len - 4),
            0);
}

TEST(EnsureDocumentId, KeepsAnExistingTopLevelId) {
  const struct {
    const char* name;
    const char* json;
    bool keeps;
  } kCases[] = {
      {"_id not first", R"({"a": 1, "_id": "mine"})", true},
      {"_id holding null", R"({"_id": null})", true},
      {"_id only in a nested document", R"({"a": {"_id": 1}})", false},
      {"_ID is another key", R"({"_ID": 1})", false},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    BsonDocument input = FromJson(c.json);
    IdentifiedDocument result = EnsureDocumentId(*input);
    if (c.keeps) {
      EXPECT_TRUE(bson_equal(result.document.get(), input.get()));
      bson_iter_t iter;
      ASSERT_TRUE(bson_iter_init_find(&iter, input.get(), "_id"));
      const bson_value_t* stored = bson_iter_value(&iter);
      ASSERT_EQ(result.id.get().value_type, stored->value_type);
      if (stored->value_type == BSON_TYPE_UTF8) {
        EXPECT_STREQ(result.id.get().value.v_utf8.str, "mine");
      }
    } else {
      EXPECT_EQ(TopLevelKeys(*result.document).front(), "_id");
      EXPECT_EQ(result.id.get().value_type, BSON_TYPE_OID);
    }
  }
}

uint32_t Counter(const bson_oid_t& oid) {
  return (uint32_t{oid.bytes[9]} << 16) | (uint32_t{oid.bytes[10]} << 8) |
         oid.bytes[11];
}

TEST(EnsureDocumentId, ConsecutiveDocumentsDifferByOneInTheCounter) {
  BsonDocument encoded = EncodeRecord(CustomerModelNew{"42", {}, {}});
  IdentifiedDocument first = EnsureDocumentId(*encoded);
  IdentifiedDocument second = EnsureDocumentId(*encoded);
  const bson_oid_t& a = first.id.get().value.v_oid;
  const bson_oid_t& b = second.id.get().value.v_oid;
  EXPECT_EQ((Counter(a) + 1) & 0xFFFFFF, Counter(b));
  EXPECT_EQ(std::memcmp(&a.bytes[4], &b.bytes[4], 5), 0);
}

}  // namespace
