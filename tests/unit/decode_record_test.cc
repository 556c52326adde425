#include "store/decode_record.h"

#include <bson/bson.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "bson_json.h"
#include "migrate/models.h"

namespace {

// One field of every kind, with all-lowercase keys.
struct Entry {
  std::string Name;

  static constexpr std::string_view kName = "Entry";
  static constexpr auto kFields = std::make_tuple(Field("name", &Entry::Name));
};

struct Probe {
  std::string Text;
  int64_t Integer = 0;
  bool Boolean = false;
  Instant When;
  Entry Nested;
  std::vector<Entry> List;

  static constexpr std::string_view kName = "Probe";
  static constexpr auto kFields = std::make_tuple(
      Field("text", &Probe::Text), Field("integer", &Probe::Integer),
      Field("boolean", &Probe::Boolean), Field("when", &Probe::When),
      Field("nested", &Probe::Nested), Field("list", &Probe::List));
};

std::string Render(const Entry& entry) { return "{" + entry.Name + "}"; }

std::string Render(const Probe& probe, std::string_view key) {
  if (key == "text") return "\"" + probe.Text + "\"";
  if (key == "integer") return std::to_string(probe.Integer);
  if (key == "boolean") return probe.Boolean ? "true" : "false";
  if (key == "when") {
    if (probe.When.IsZero()) return "zero";
    return std::to_string(probe.When.UnixMillis()) + "ms";
  }
  if (key == "nested") return Render(probe.Nested);
  std::string list = "[";
  for (const Entry& entry : probe.List) list += Render(entry);
  return list + "]";
}

// Decodes `json` into a fresh record; gives the failure text, or "".
template <typename T>
std::string Decode(const std::string& json, T* record) {
  BsonDocument document = FromJson(json);
  Status status = DecodeRecord(*document, record);
  return status.ok() ? "" : status.message();
}

// Each stored type against each kind. The document first sets the field to
// a non-empty value, then stores the sample under the same key, so a result
// shows that the sample replaced it. A result starting with "fails: " is the
// failure's reason after "error decoding key <key>: ".
struct MatrixCase {
  const char* type;
  const char* sample;
  const char* text;
  const char* integer;
  const char* boolean;
  const char* when;
  const char* nested;
  const char* list;
};

const MatrixCase kMatrix[] = {
    {"double", R"({"$numberDouble": "3.0"})",
     "fails: cannot decode double into a string type", "3", "true",
     "fails: cannot decode double into a date-time",
     "fails: cannot decode double into a Entry",
     "fails: cannot decode double into a slice"},
    {"string", R"("abc")", "\"abc\"",
     "fails: cannot decode string into an integer type",
     "fails: cannot decode string into a boolean",
     "fails: parsing time \"abc\": the year must be four digits",
     "fails: cannot decode string into a Entry",
     "fails: cannot decode string into []Entry, which is not a list of bytes"},
    {"embedded document", R"({"name": "n"})",
     "fails: cannot decode embedded document into a string type",
     "fails: cannot decode embedded document into an integer type",
     "fails: cannot decode embedded document into a boolean",
     "fails: cannot decode embedded document into a date-time", "{n}",
     "fails: cannot decode document into []Entry"},
    {"array", R"([{"name": "a"}, {"name": "b"}])",
     "fails: cannot decode array into a string type",
     "fails: cannot decode array into an integer type",
     "fails: cannot decode array into a boolean",
     "fails: cannot decode array into a date-time",
     "fails: cannot decode array into a Entry", "[{a}{b}]"},
    {"binary", R"({"$binary": {"base64": "Ymlu", "subType": "00"}})", "\"bin\"",
     "fails: cannot decode binary into an integer type",
     "fails: cannot decode binary into a boolean",
     "fails: cannot decode binary into a date-time",
     "fails: cannot decode binary into a Entry",
     "fails: cannot decode binary into []Entry, which is not a list of bytes"},
    {"undefined", R"({"$undefined": true})", "\"\"", "0", "false", "zero", "{}",
     "[]"},
    {"objectID", R"({"$oid": "65F0A1B2C3D4E5F601234567"})",
     "\"65f0a1b2c3d4e5f601234567\"",
     "fails: cannot decode objectID into an integer type",
     "fails: cannot decode objectID into a boolean",
     "fails: cannot decode objectID into a date-time",
     "fails: cannot decode objectID into a Entry",
     "fails: cannot decode objectID into a slice"},
    {"boolean", "true", "fails: cannot decode boolean into a string type", "1",
     "true", "fails: cannot decode boolean into a date-time",
     "fails: cannot decode boolean into a Entry",
     "fails: cannot decode boolean into a slice"},
    {"UTC datetime", R"({"$date": {"$numberLong": "1234"}})",
     "fails: cannot decode UTC datetime into a string type",
     "fails: cannot decode UTC datetime into an integer type",
     "fails: cannot decode UTC datetime into a boolean", "1234ms",
     "fails: cannot decode UTC datetime into a Entry",
     "fails: cannot decode UTC datetime into a slice"},
    {"null", "null", "\"\"", "0", "false", "zero", "{}", "[]"},
    {"regex", R"({"$regularExpression": {"pattern": "a", "options": ""}})",
     "fails: cannot decode regex into a string type",
     "fails: cannot decode regex into an integer type",
     "fails: cannot decode regex into a boolean",
     "fails: cannot decode regex into a date-time",
     "fails: cannot decode regex into a Entry",
     "fails: cannot decode regex into a slice"},
    {"dbPointer",
     R"({"$dbPointer": {"$ref": "c", "$id": {"$oid": "65f0a1b2c3d4e5f601234567"}}})",
     "fails: cannot decode dbPointer into a string type",
     "fails: cannot decode dbPointer into an integer type",
     "fails: cannot decode dbPointer into a boolean",
     "fails: cannot decode dbPointer into a date-time",
     "fails: cannot decode dbPointer into a Entry",
     "fails: cannot decode dbPointer into a slice"},
    {"javascript", R"js({"$code": "f()"})js",
     "fails: cannot decode javascript into a string type",
     "fails: cannot decode javascript into an integer type",
     "fails: cannot decode javascript into a boolean",
     "fails: cannot decode javascript into a date-time",
     "fails: cannot decode javascript into a Entry",
     "fails: cannot decode javascript into a slice"},
    {"symbol", R"({"$symbol": "sym"})", "\"sym\"",
     "fails: cannot decode symbol into an integer type",
     "fails: cannot decode symbol into a boolean",
     "fails: cannot decode symbol into a date-time",
     "fails: cannot decode symbol into a Entry",
     "fails: cannot decode symbol into a slice"},
    {"code with scope", R"js({"$code": "f()", "$scope": {}})js",
     "fails: cannot decode code with scope into a string type",
     "fails: cannot decode code with scope into an integer type",
     "fails: cannot decode code with scope into a boolean",
     "fails: cannot decode code with scope into a date-time",
     "fails: cannot decode code with scope into a Entry",
     "fails: cannot decode code with scope into a slice"},
    {"32-bit integer", R"({"$numberInt": "7"})",
     "fails: cannot decode 32-bit integer into a string type", "7", "true",
     "fails: cannot decode 32-bit integer into a date-time",
     "fails: cannot decode 32-bit integer into a Entry",
     "fails: cannot decode 32-bit integer into a slice"},
    {"timestamp", R"({"$timestamp": {"t": 100, "i": 5}})",
     "fails: cannot decode timestamp into a string type",
     "fails: cannot decode timestamp into an integer type",
     "fails: cannot decode timestamp into a boolean", "100000ms",
     "fails: cannot decode timestamp into a Entry",
     "fails: cannot decode timestamp into a slice"},
    {"64-bit integer", R"({"$numberLong": "-5"})",
     "fails: cannot decode 64-bit integer into a string type", "-5", "true",
     "-5ms", "fails: cannot decode 64-bit integer into a Entry",
     "fails: cannot decode 64-bit integer into a slice"},
    {"128-bit decimal", R"({"$numberDecimal": "1"})",
     "fails: cannot decode 128-bit decimal into a string type",
     "fails: cannot decode 128-bit decimal into an integer type",
     "fails: cannot decode 128-bit decimal into a boolean",
     "fails: cannot decode 128-bit decimal into a date-time",
     "fails: cannot decode 128-bit decimal into a Entry",
     "fails: cannot decode 128-bit decimal into a slice"},
    {"max key", R"({"$maxKey": 1})",
     "fails: cannot decode max key into a string type",
     "fails: cannot decode max key into an integer type",
     "fails: cannot decode max key into a boolean",
     "fails: cannot decode max key into a date-time",
     "fails: cannot decode max key into a Entry",
     "fails: cannot decode max key into a slice"},
    {"min key", R"({"$minKey": 1})",
     "fails: cannot decode min key into a string type",
     "fails: cannot decode min key into an integer type",
     "fails: cannot decode min key into a boolean",
     "fails: cannot decode min key into a date-time",
     "fails: cannot decode min key into a Entry",
     "fails: cannot decode min key into a slice"},
};

TEST(DecodeRecord, EveryStoredTypeIntoEveryKind) {
  struct Column {
    const char* key;
    const char* prefill;
    const char* MatrixCase::*expected;
  };
  const Column kColumns[] = {
      {"text", R"("old")", &MatrixCase::text},
      {"integer", "99", &MatrixCase::integer},
      {"boolean", "true", &MatrixCase::boolean},
      {"when", R"({"$date": {"$numberLong": "5"}})", &MatrixCase::when},
      {"nested", R"({"name": "old"})", &MatrixCase::nested},
      {"list", R"([{"name": "old"}])", &MatrixCase::list},
  };
  for (const MatrixCase& c : kMatrix) {
    for (const Column& column : kColumns) {
      SCOPED_TRACE(std::string(c.type) + " into " + column.key);
      const std::string key = column.key;
      Probe probe;
      const std::string failure =
          Decode("{\"" + key + "\": " + column.prefill + ", \"" + key +
                     "\": " + c.sample + "}",
                 &probe);
      std::string actual;
      if (failure.empty()) {
        actual = Render(probe, key);
      } else {
        const std::string prefix = "error decoding key " + key + ": ";
        ASSERT_EQ(failure.substr(0, prefix.size()), prefix);
        actual = "fails: " + failure.substr(prefix.size());
      }
      EXPECT_EQ(actual, c.*column.expected);
    }
  }
}

struct IntegerCase {
  const char* name;
  const char* stored;
  int64_t expected;
  const char* failure;  // reason after "error decoding key integer: "
};

const IntegerCase kIntegerCases[] = {
    {"int32 maximum", R"({"$numberInt": "2147483647"})", 2147483647, ""},
    {"int32 minimum", R"({"$numberInt": "-2147483648"})", -2147483648LL, ""},
    {"int64 maximum", R"({"$numberLong": "9223372036854775807"})", INT64_MAX,
     ""},
    {"int64 minimum", R"({"$numberLong": "-9223372036854775808"})", INT64_MIN,
     ""},
    {"whole double", R"({"$numberDouble": "3.0"})", 3, ""},
    {"negative zero double", R"({"$numberDouble": "-0.0"})", 0, ""},
    {"double -2^63 is the lowest value",
     R"({"$numberDouble": "-9223372036854775808"})", INT64_MIN, ""},
    {"largest double below 2^63", R"({"$numberDouble": "9223372036854774784"})",
     9223372036854774784LL, ""},
    {"false reads as 0", "false", 0, ""},
    {"double with a fraction", R"({"$numberDouble": "2.5"})", 0,
     "float64 can only be truncated to a lower precision type when "
     "truncation is enabled"},
    {"small negative fraction", R"({"$numberDouble": "-0.5"})", 0,
     "float64 can only be truncated to a lower precision type when "
     "truncation is enabled"},
    {"not a number", R"({"$numberDouble": "NaN"})", 0,
     "float64 can only be truncated to a lower precision type when "
     "truncation is enabled"},
    {"1e19", R"({"$numberDouble": "1e19"})", 0, "1e+19 overflows int64"},
    {"-1e19", R"({"$numberDouble": "-1e19"})", 0, "-1e+19 overflows int64"},
    {"2^63 itself", R"({"$numberDouble": "9223372036854775808"})", 0,
     "9.223372036854776e+18 overflows int64"},
    {"largest double", R"({"$numberDouble": "1.7976931348623157e308"})", 0,
     "1.7976931348623157e+308 overflows int64"},
    {"plus infinity", R"({"$numberDouble": "Infinity"})", 0,
     "+Inf overflows int64"},
    {"minus infinity", R"({"$numberDouble": "-Infinity"})", 0,
     "-Inf overflows int64"},
};

TEST(DecodeRecord, IntegersFromNumbers) {
  for (const IntegerCase& c : kIntegerCases) {
    SCOPED_TRACE(c.name);
    Probe probe;
    const std::string failure =
        Decode(std::string(R"({"integer": )") + c.stored + "}", &probe);
    if (*c.failure != '\0') {
      EXPECT_EQ(failure,
                std::string("error decoding key integer: ") + c.failure);
    } else {
      EXPECT_EQ(failure, "");
      EXPECT_EQ(probe.Integer, c.expected);
    }
  }
}

struct BooleanCase {
  const char* name;
  const char* stored;
  bool expected;
};

const BooleanCase kBooleanCases[] = {
    {"int32 zero", R"({"$numberInt": "0"})", false},
    {"int32 negative", R"({"$numberInt": "-1"})", true},
    {"int64 zero", R"({"$numberLong": "0"})", false},
    {"int64 beyond int32", R"({"$numberLong": "4294967296"})", true},
    {"double zero", R"({"$numberDouble": "0.0"})", false},
    {"double negative zero", R"({"$numberDouble": "-0.0"})", false},
    {"double fraction", R"({"$numberDouble": "0.1"})", true},
    {"not a number", R"({"$numberDouble": "NaN"})", true},
    {"false", "false", false},
};

TEST(DecodeRecord, BooleansFromNumbers) {
  for (const BooleanCase& c : kBooleanCases) {
    SCOPED_TRACE(c.name);
    Probe probe;
    // Start from true, so that a false result was written by the decoder.
    probe.Boolean = true;
    EXPECT_EQ(Decode(std::string(R"({"boolean": )") + c.stored + "}", &probe),
              "");
    EXPECT_EQ(probe.Boolean, c.expected);
  }
}

struct DateTimeCase {
  const char* name;
  const char* stored;
  Instant expected;
  const char* failure;  // reason after "error decoding key when: "
};

// 2023-05-01T08:00:00Z.
constexpr int64_t kMayDay = 1682928000;

const DateTimeCase kDateTimeCases[] = {
    {"millisecond before the epoch",
     R"({"$date": {"$numberLong": "-1"}})",
     {-1, 999000000},
     ""},
    {"lowest datetime", R"({"$date": {"$numberLong": "-9223372036854775808"}})",
     Instant::FromUnixMillis(INT64_MIN), ""},
    {"highest datetime", R"({"$date": {"$numberLong": "9223372036854775807"}})",
     Instant::FromUnixMillis(INT64_MAX), ""},
    {"int64 as milliseconds", R"({"$numberLong": "1500"})", {1, 500000000}, ""},
    {"timestamp uses its seconds only",
     R"({"$timestamp": {"t": 4294967295, "i": 4294967295}})",
     {4294967295, 0},
     ""},
    {"offset applied", R"("2023-05-01T10:00:00+02:00")", {kMayDay, 0}, ""},
    {"negative offset", R"("2023-05-01T00:01:00-07:59")", {kMayDay, 0}, ""},
    {"UTC", R"("2023-05-01T08:00:00Z")", {kMayDay, 0}, ""},
    {"one-digit hour", R"("2023-05-01T8:00:00Z")", {kMayDay, 0}, ""},
    {"nine fraction digits",
     R"("2023-05-01T08:00:00.123456789Z")",
     {kMayDay, 123456789},
     ""},
    {"digits past the ninth ignored",
     R"("2023-05-01T08:00:00.1234567899999Z")",
     {kMayDay, 123456789},
     ""},
    {"comma before the fraction",
     R"("2023-05-01T08:00:00,5Z")",
     {kMayDay, 500000000},
     ""},
    {"leap day", R"("2024-02-29T00:00:00Z")", {1709164800, 0}, ""},
    {"leap day of a 400th year",
     R"("2000-02-29T00:00:00Z")",
     {951782400, 0},
     ""},
    {"before the epoch", R"("1969-12-31T23:59:59.999Z")", {-1, 999000000}, ""},
    {"first instant of year 1 is the zero instant", R"("0001-01-01T00:00:00Z")",
     Instant{}, ""},
    {"last instant of year 9999",
     R"("9999-12-31T23:59:59Z")",
     {253402300799, 0},
     ""},
    {"date without time",
     R"("2023-05-01")",
     {},
     "parsing time \"2023-05-01\": expected \"T\" after the date"},
    {"two-digit year",
     R"("23-05-01T08:00:00Z")",
     {},
     "parsing time \"23-05-01T08:00:00Z\": the year must be four digits"},
    {"one-digit month",
     R"("2023-5-01T08:00:00Z")",
     {},
     "parsing time \"2023-5-01T08:00:00Z\": the month must be two digits"},
    {"month 13",
     R"("2023-13-01T08:00:00Z")",
     {},
     "parsing time \"2023-13-01T08:00:00Z\": month out of range"},
    {"month 0",
     R"("2023-00-01T08:00:00Z")",
     {},
     "parsing time \"2023-00-01T08:00:00Z\": month out of range"},
    {"day 31 of a 30-day month",
     R"("2023-04-31T08:00:00Z")",
     {},
     "parsing time \"2023-04-31T08:00:00Z\": day out of range"},
    {"leap day of a common year",
     R"("2023-02-29T08:00:00Z")",
     {},
     "parsing time \"2023-02-29T08:00:00Z\": day out of range"},
    {"leap day of a 100th year",
     R"("1900-02-29T08:00:00Z")",
     {},
     "parsing time \"1900-02-29T08:00:00Z\": day out of range"},
    {"day 0",
     R"("2023-05-00T08:00:00Z")",
     {},
     "parsing time \"2023-05-00T08:00:00Z\": day out of range"},
    {"lowercase t",
     R"("2023-05-01t08:00:00Z")",
     {},
     "parsing time \"2023-05-01t08:00:00Z\": expected \"T\" after the date"},
    {"hour 24",
     R"("2023-05-01T24:00:00Z")",
     {},
     "parsing time \"2023-05-01T24:00:00Z\": hour out of range"},
    {"three-digit hour",
     R"("2023-05-01T100:00:00Z")",
     {},
     "parsing time \"2023-05-01T100:00:00Z\": expected \":\" after the hour"},
    {"minute 60",
     R"("2023-05-01T08:60:00Z")",
     {},
     "parsing time \"2023-05-01T08:60:00Z\": minute out of range"},
    {"leap second",
     R"("2023-05-01T08:00:60Z")",
     {},
     "parsing time \"2023-05-01T08:00:60Z\": second out of range"},
    {"one-digit second",
     R"("2023-05-01T08:00:0Z")",
     {},
     "parsing time \"2023-05-01T08:00:0Z\": the second must be two digits"},
    {"no zone",
     R"("2023-05-01T08:00:00")",
     {},
     "parsing time \"2023-05-01T08:00:00\": missing the time zone (\"Z\" or "
     "+hh:mm or -hh:mm)"},
    {"lowercase z",
     R"("2023-05-01T08:00:00z")",
     {},
     "parsing time \"2023-05-01T08:00:00z\": expected \"Z\" or a +hh:mm or "
     "-hh:mm time zone offset"},
    {"separator without digits",
     R"("2023-05-01T08:00:00.Z")",
     {},
     "parsing time \"2023-05-01T08:00:00.Z\": expected a digit after the "
     "decimal separator"},
    {"offset without colon",
     R"("2023-05-01T10:00:00+0200")",
     {},
     "parsing time \"2023-05-01T10:00:00+0200\": the time zone offset must "
     "have the form +hh:mm or -hh:mm"},
    {"offset hour 24",
     R"("2023-05-01T10:00:00+24:00")",
     {},
     "parsing time \"2023-05-01T10:00:00+24:00\": time zone offset hour out "
     "of range"},
    {"offset minute 60",
     R"("2023-05-01T10:00:00+02:60")",
     {},
     "parsing time \"2023-05-01T10:00:00+02:60\": time zone offset minute out "
     "of range"},
    {"text after the zone",
     R"("2023-05-01T08:00:00Z ")",
     {},
     "parsing time \"2023-05-01T08:00:00Z \": extra text after the time zone"},
    {"quotes and control bytes escaped",
     R"("a\"b\\\u0001")",
     {},
     "parsing time \"a\\\"b\\\\\\x01\": the year must be four digits"},
    {"empty text",
     R"("")",
     {},
     "parsing time \"\": the year must be four digits"},
};

TEST(DecodeRecord, DateTimes) {
  for (const DateTimeCase& c : kDateTimeCases) {
    SCOPED_TRACE(c.name);
    Probe probe;
    const std::string failure =
        Decode(std::string(R"({"when": )") + c.stored + "}", &probe);
    if (*c.failure != '\0') {
      EXPECT_EQ(failure, std::string("error decoding key when: ") + c.failure);
    } else {
      EXPECT_EQ(failure, "");
      EXPECT_EQ(probe.When.Seconds, c.expected.Seconds);
      EXPECT_EQ(probe.When.Nanos, c.expected.Nanos);
    }
  }
}

struct TextCase {
  const char* name;
  const char* stored;
  const char* failure;  // reason after "error decoding key text: "
};

TEST(DecodeRecord, BinarySubtypes) {
  const TextCase kCases[] = {
      {"subtype 0x02 yields its inner payload",
       R"({"$binary": {"base64": "Ymlu", "subType": "02"}})", ""},
      {"UUID", R"({"$binary": {"base64": "Ymlu", "subType": "04"}})",
       "only binary values with subtype 0x00 or 0x02 can be decoded into "
       "string, but got subtype 4"},
      {"user defined", R"({"$binary": {"base64": "Ymlu", "subType": "80"}})",
       "only binary values with subtype 0x00 or 0x02 can be decoded into "
       "string, but got subtype 128"},
  };
  for (const TextCase& c : kCases) {
    SCOPED_TRACE(c.name);
    Probe probe;
    const std::string failure =
        Decode(std::string(R"({"text": )") + c.stored + "}", &probe);
    if (*c.failure != '\0') {
      EXPECT_EQ(failure, std::string("error decoding key text: ") + c.failure);
    } else {
      EXPECT_EQ(failure, "");
      EXPECT_EQ(probe.Text, "bin");
    }
  }
}

// Texts hold bytes: NUL bytes and invalid UTF-8 arrive unchanged, in keys'
// values read from strings, symbols and binaries alike.
TEST(DecodeRecord, TextsKeepEveryByte) {
  const std::string kBytes("a\0b\xff\xc3(", 6);
  const struct {
    const char* name;
    void (*append)(bson_t*, const std::string&);
  } kCases[] = {
      {"string",
       [](bson_t* d, const std::string& bytes) {
         bson_append_utf8(d, "text", 4, bytes.data(),
                          static_cast<int>(bytes.size()));
       }},
      {"symbol",
       [](bson_t* d, const std::string& bytes) {
         bson_append_symbol(d, "text", 4, bytes.data(),
                            static_cast<int>(bytes.size()));
       }},
      {"binary",
       [](bson_t* d, const std::string& bytes) {
         bson_append_binary(d, "text", 4, BSON_SUBTYPE_BINARY,
                            reinterpret_cast<const uint8_t*>(bytes.data()),
                            static_cast<uint32_t>(bytes.size()));
       }},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    BsonDocument document = BsonDocument::New();
    c.append(document.get(), kBytes);
    Probe probe;
    ASSERT_TRUE(DecodeRecord(*document, &probe).ok());
    EXPECT_EQ(probe.Text, kBytes);
  }
}

// Stored keys reach a field exactly, or through their lowercase form.
struct Counters {
  int64_t Claims = 0;
  int64_t Kind = 0;
  int64_t NitroType = 0;

  static constexpr std::string_view kName = "Counters";
  static constexpr auto kFields = std::make_tuple(
      Field("claims", &Counters::Claims), Field("kind", &Counters::Kind),
      Field("nitroType", &Counters::NitroType));
};

struct KeyCase {
  const char* name;
  // Appended in order, each holding its position plus one, so a result
  // names the element that landed. Built by hand: JSON cannot carry
  // invalid UTF-8.
  std::vector<std::string> keys;
  int64_t claims, kind, nitro_type;
};

const KeyCase kKeyCases[] = {
    {"exact keys", {"claims", "kind", "nitroType"}, 1, 2, 3},
    {"capital C claims", {"Claims"}, 1, 0, 0},
    {"all capitals", {"CLAIMS", "KIND"}, 1, 2, 0},
    {"later lowercased element wins", {"claims", "Claims"}, 2, 0, 0},
    {"later exact element wins", {"Claims", "claims"}, 2, 0, 0},
    {"Kelvin sign lowercases to k", {"\xE2\x84\xAAind"}, 0, 1, 0},
    {"dotted capital I lowercases to i", {"cla\xC4\xB0ms"}, 1, 0, 0},
    {"other non-ASCII letters never match", {"cl\xC3\x81ims"}, 0, 0, 0},
    {"invalid UTF-8 never matches", {"claims\xFF", "\xFFkind"}, 0, 0, 0},
    {"cut-off Kelvin sign never matches", {"\xE2\x84ind"}, 0, 0, 0},
    {"prefix or suffix of a key", {"claim", "kinds"}, 0, 0, 0},
    {"key with capitals matches exactly only",
     {"NitroType", "nitrotype", "NITROTYPE"},
     0,
     0,
     0},
};

TEST(DecodeRecord, KeyMatching) {
  for (const KeyCase& c : kKeyCases) {
    SCOPED_TRACE(c.name);
    BsonDocument document = BsonDocument::New();
    int32_t position = 0;
    for (const std::string& key : c.keys) {
      bson_append_int32(document.get(), key.data(),
                        static_cast<int>(key.size()), ++position);
    }
    Counters counters;
    ASSERT_TRUE(DecodeRecord(*document, &counters).ok());
    EXPECT_EQ(counters.Claims, c.claims);
    EXPECT_EQ(counters.Kind, c.kind);
    EXPECT_EQ(counters.NitroType, c.nitro_type);
  }
}

// Documents shaped like the old collections, and what they decode into.
struct OrderCase {
  const char* name;
  const char* json;
  const char* failure;  // whole text, or "" for success
  void (*check)(const OrderModelOld&);
};

std::vector<std::string> NitroTypes(const OrderModelOld& order) {
  std::vector<std::string> types;
  for (const auto& entry : order.Filled.Info) types.push_back(entry.NitroType);
  return types;
}

const OrderCase kOrderCases[] = {
    {"whole order",
     R"({"_id": {"$oid": "65f0a1b2c3d4e5f601234567"}, "key": "K",
         "date": {"$date": {"$numberLong": "1000"}},
         "refunded": {"isRefunded": true}, "user": {"discordId": "42"},
         "claims": 5, "bought": true, "removed": true,
         "filled": {"isFilled": true, "info": [{"nitroType": "A"}]}})",
     "",
     [](const OrderModelOld& o) {
       EXPECT_EQ(o.Key, "K");
       EXPECT_EQ(o.Date, Instant::FromUnixMillis(1000));
       EXPECT_TRUE(o.Refunded.IsRefunded);
       EXPECT_EQ(o.User.DiscordID, "42");
       EXPECT_EQ(o.Claims, 5);
       EXPECT_TRUE(o.Bought);
       EXPECT_TRUE(o.Removed);
       EXPECT_TRUE(o.Filled.IsFilled);
       EXPECT_EQ(NitroTypes(o), std::vector<std::string>{"A"});
     }},
    {"empty document leaves every field empty", "{}", "",
     [](const OrderModelOld& o) {
       EXPECT_EQ(o.Key, "");
       EXPECT_TRUE(o.Date.IsZero());
       EXPECT_FALSE(o.Refunded.IsRefunded);
       EXPECT_EQ(o.User.DiscordID, "");
       EXPECT_EQ(o.Claims, 0);
       EXPECT_FALSE(o.Filled.IsFilled);
       EXPECT_TRUE(o.Filled.Info.empty());
     }},
    {"filled null", R"({"filled": null})", "",
     [](const OrderModelOld& o) {
       EXPECT_FALSE(o.Filled.IsFilled);
       EXPECT_TRUE(o.Filled.Info.empty());
     }},
    {"null delivery entry reads as an empty one",
     R"({"filled": {"info": [{"nitroType": "A"}, null, {"nitroType": "B"}]}})",
     "",
     [](const OrderModelOld& o) {
       EXPECT_EQ(NitroTypes(o), (std::vector<std::string>{"A", "", "B"}));
     }},
    {"array element keys are not looked at",
     R"({"filled": {"info": {"$numberInt": "0"}}})",
     "error decoding key filled.info: cannot decode 32-bit integer into a "
     "slice",
     nullptr},
    {"a later nested document changes only the fields it carries",
     R"({"filled": {"isFilled": true, "info": [{"nitroType": "A"}]},
         "filled": {"info": [{"nitroType": "B"}, {"nitroType": "C"}]}})",
     "",
     [](const OrderModelOld& o) {
       EXPECT_TRUE(o.Filled.IsFilled);
       EXPECT_EQ(NitroTypes(o), (std::vector<std::string>{"B", "C"}));
     }},
    {"a later null empties the nested record",
     R"({"filled": {"isFilled": true, "info": [{"nitroType": "A"}]},
         "filled": null})",
     "",
     [](const OrderModelOld& o) {
       EXPECT_FALSE(o.Filled.IsFilled);
       EXPECT_TRUE(o.Filled.Info.empty());
     }},
    {"Discord ID spelt with a capital D is skipped",
     R"({"user": {"DiscordId": "42"}})", "",
     [](const OrderModelOld& o) { EXPECT_EQ(o.User.DiscordID, ""); }},
    {"outer key matched lowercased", R"({"USER": {"discordId": "42"}})", "",
     [](const OrderModelOld& o) { EXPECT_EQ(o.User.DiscordID, "42"); }},
    {"Discord ID stored as an ObjectId",
     R"({"user": {"discordId": {"$oid": "0123456789ABCDEF01234567"}}})", "",
     [](const OrderModelOld& o) {
       EXPECT_EQ(o.User.DiscordID, "0123456789abcdef01234567");
     }},
    {"claims stored as a string", R"({"claims": "5"})",
     "error decoding key claims: cannot decode string into an integer type",
     nullptr},
    {"claims stored as 2.5", R"({"claims": 2.5})",
     "error decoding key claims: float64 can only be truncated to a lower "
     "precision type when truncation is enabled",
     nullptr},
    {"Discord ID stored as int64",
     R"({"user": {"discordId": {"$numberLong": "42"}}})",
     "error decoding key user.discordId: cannot decode 64-bit integer into a "
     "string type",
     nullptr},
    {"third delivery entry with a boolean Nitro type",
     R"({"filled": {"info": [{"nitroType": "A"}, {}, {"nitroType": true}]}})",
     "error decoding key filled.info.2.nitroType: cannot decode boolean into "
     "a string type",
     nullptr},
    {"path uses declared keys even when matched lowercased",
     R"({"Filled": {"Info": [{"nitroType": 1}]}})",
     "error decoding key filled.info.0.nitroType: cannot decode 32-bit "
     "integer into a string type",
     nullptr},
    {"user stored as a string", R"({"user": "abc"})",
     "error decoding key user: cannot decode string into a "
     "OrderModelOld::UserRecord",
     nullptr},
    {"delivery entry stored as a number",
     R"({"filled": {"info": [{}, {"$numberInt": "3"}]}})",
     "error decoding key filled.info.1: cannot decode 32-bit integer into a "
     "OrderModelOld::DeliveryEntry",
     nullptr},
    {"delivery list stored as a document",
     R"({"filled": {"info": {"nitroType": "A"}}})",
     "error decoding key filled.info: cannot decode document into "
     "[]OrderModelOld::DeliveryEntry",
     nullptr},
    {"date with an offset", R"({"date": "2023-05-01T10:00:00+02:00"})", "",
     [](const OrderModelOld& o) { EXPECT_EQ(o.Date.Seconds, kMayDay); }},
    {"date without a time fails though it is never used",
     R"({"date": "2023-05-01"})",
     "error decoding key date: parsing time \"2023-05-01\": expected \"T\" "
     "after the date",
     nullptr},
    {"only the first failure is reported",
     R"({"user": {"discordId": 1}, "claims": "x"})",
     "error decoding key user.discordId: cannot decode 32-bit integer into a "
     "string type",
     nullptr},
    {"undeclared keys are skipped whatever their type",
     R"js({"_id": {"$regularExpression": {"pattern": "a", "options": ""}},
         "extra": {"$numberDecimal": "1"}, "min": {"$minKey": 1},
         "scope": {"$code": "f()", "$scope": {"x": 1}},
         "doc": {"claims": "not a number"}, "claims": 1})js",
     "", [](const OrderModelOld& o) { EXPECT_EQ(o.Claims, 1); }},
};

TEST(DecodeRecord, OldOrders) {
  for (const OrderCase& c : kOrderCases) {
    SCOPED_TRACE(c.name);
    OrderModelOld order;
    EXPECT_EQ(Decode(c.json, &order), c.failure);
    if (c.check) c.check(order);
  }
}

TEST(DecodeRecord, OwnTextTypeReadsAsText) {
  OrderModelNew order;
  EXPECT_EQ(Decode(R"({"state": "Finished", "guaranteeBoost": 1})", &order),
            "");
  EXPECT_EQ(order.State, "Finished");
  EXPECT_TRUE(order.GuaranteeBoost);
}

// Raw documents whose bytes are broken somewhere. Each element is written
// as type byte, key and payload; the helper adds the length and the end.
std::vector<uint8_t> RawDocument(const std::vector<uint8_t>& elements) {
  const uint32_t length = static_cast<uint32_t>(elements.size() + 5);
  std::vector<uint8_t> bytes = {
      static_cast<uint8_t>(length), static_cast<uint8_t>(length >> 8),
      static_cast<uint8_t>(length >> 16), static_cast<uint8_t>(length >> 24)};
  bytes.insert(bytes.end(), elements.begin(), elements.end());
  bytes.push_back(0);
  return bytes;
}

std::vector<uint8_t> Element(uint8_t type, const std::string& key,
                             const std::vector<uint8_t>& payload) {
  std::vector<uint8_t> bytes = {type};
  for (char c : key) bytes.push_back(static_cast<uint8_t>(c));
  bytes.push_back(0);
  bytes.insert(bytes.end(), payload.begin(), payload.end());
  return bytes;
}

std::vector<uint8_t> Join(std::initializer_list<std::vector<uint8_t>> parts) {
  std::vector<uint8_t> bytes;
  for (const auto& part : parts)
    bytes.insert(bytes.end(), part.begin(), part.end());
  return bytes;
}

TEST(DecodeRecord, CorruptDocumentsFailCleanly) {
  const std::vector<uint8_t> kBadBoolean = {0x02};  // only 0 and 1 are valid
  const std::vector<uint8_t> kInt32One = {1, 0, 0, 0};
  const struct {
    const char* name;
    std::vector<uint8_t> bytes;
    const char* failure;
  } kCases[] = {
      {"broken element under a declared key",
       RawDocument(Join({Element(0x10, "claims", kInt32One),
                         Element(0x08, "removed", kBadBoolean)})),
       "error decoding key removed: the stored bytes are not valid BSON"},
      {"unknown type code under an undeclared key",
       RawDocument(Element(0x14, "_extra", kInt32One)),
       "error decoding key _extra: the stored bytes are not valid BSON"},
      {"broken element inside a nested record",
       RawDocument(Element(
           0x03, "user", RawDocument(Element(0x08, "discordId", kBadBoolean)))),
       "error decoding key user.discordId: the stored bytes are not valid "
       "BSON"},
      {"broken element inside a list",
       RawDocument(
           Element(0x03, "filled",
                   RawDocument(Element(
                       0x04, "info",
                       RawDocument(Join({Element(0x03, "0", RawDocument({})),
                                         Element(0x08, "1", kBadBoolean)})))))),
       "error decoding key filled.info.1: the stored bytes are not valid "
       "BSON"},
      {"undeclared sub-documents are never read",
       RawDocument(Join({Element(0x03, "extra",
                                 RawDocument(Element(0x08, "x", kBadBoolean))),
                         Element(0x10, "claims", kInt32One)})),
       ""},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    bson_t document;
    ASSERT_TRUE(bson_init_static(&document, c.bytes.data(), c.bytes.size()));
    OrderModelOld order;
    Status status = DecodeRecord(document, &order);
    EXPECT_EQ(status.ok() ? "" : status.message(), c.failure);
  }
}

}  // namespace
