#include "store/decode_record.h"

#include <charconv>
#include <cmath>
#include <cstring>
#include <string>

namespace decode_internal {
namespace {

// The names that failure texts give to stored BSON types.
std::string_view TypeName(bson_type_t type) {
  switch (static_cast<int>(type)) {
    case 0x01:
      return "double";
    case 0x02:
      return "string";
    case 0x03:
      return "embedded document";
    case 0x04:
      return "array";
    case 0x05:
      return "binary";
    case 0x06:
      return "undefined";
    case 0x07:
      return "objectID";
    case 0x08:
      return "boolean";
    case 0x09:
      return "UTC datetime";
    case 0x0A:
      return "null";
    case 0x0B:
      return "regex";
    case 0x0C:
      return "dbPointer";
    case 0x0D:
      return "javascript";
    case 0x0E:
      return "symbol";
    case 0x0F:
      return "code with scope";
    case 0x10:
      return "32-bit integer";
    case 0x11:
      return "timestamp";
    case 0x12:
      return "64-bit integer";
    case 0x13:
      return "128-bit decimal";
    case 0x7F:
      return "max key";
    case 0xFF:
      return "min key";
    default:
      return "invalid";
  }
}

// Date-times refused by the reader are named by their kind.
constexpr std::string_view kDateTimeTypeName = "date-time";

std::string Concat(std::initializer_list<std::string_view> parts) {
  size_t size = 0;
  for (std::string_view part : parts) size += part.size();
  std::string text;
  text.reserve(size);
  for (std::string_view part : parts) text.append(part);
  return text;
}

bool IsAsciiUpperOrNonAscii(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || c >= 0x80;
}

// Whether lowercasing `stored` character by character (Unicode simple
// lowercase mapping) yields exactly `declared`, which is ASCII. Besides the
// ASCII letters only two characters lowercase into ASCII: U+0130 (capital I
// with dot above) into "i" and U+212A (Kelvin sign) into "k". Every other
// non-ASCII character, and any invalid UTF-8, stays outside ASCII.
bool LowercasesTo(std::string_view stored, std::string_view declared) {
  size_t j = 0;
  for (size_t i = 0; i < stored.size();) {
    const auto c = static_cast<unsigned char>(stored[i]);
    char lower;
    if (c < 0x80) {
      lower = (c >= 'A' && c <= 'Z') ? static_cast<char>(c + ('a' - 'A'))
                                     : static_cast<char>(c);
      i += 1;
    } else if (stored.substr(i, 2) == "\xC4\xB0") {
      lower = 'i';
      i += 2;
    } else if (stored.substr(i, 3) == "\xE2\x84\xAA") {
      lower = 'k';
      i += 3;
    } else {
      return false;
    }
    if (j == declared.size() || declared[j] != lower) return false;
    ++j;
  }
  return j == declared.size();
}

// The %g form of a double in failure texts: the shortest text that reads
// back to the same value, in exponent form below 1e-4 and from 1e+6 on.
std::string FormatShortest(double value) {
  if (std::isinf(value)) return value > 0 ? "+Inf" : "-Inf";
  if (std::isnan(value)) return "NaN";
  char buffer[64];
  auto scientific = std::to_chars(buffer, buffer + sizeof buffer, value,
                                  std::chars_format::scientific);
  std::string_view text(buffer, scientific.ptr - buffer);
  const size_t e = text.find('e');
  int exponent = 0;
  std::from_chars(text.data() + e + (text[e + 1] == '+' ? 2 : 1),
                  text.data() + text.size(), exponent);
  if (exponent < -4 || exponent >= 6) return std::string(text);
  auto fixed = std::to_chars(buffer, buffer + sizeof buffer, value,
                             std::chars_format::fixed);
  return std::string(buffer, fixed.ptr - buffer);
}

// Quotes a stored text for a failure message, escaping what would garble
// the log line.
std::string Quote(std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string quoted;
  quoted.reserve(text.size() + 2);
  quoted.push_back('"');
  for (char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    if (c < 0x20 || c >= 0x7F) {
      quoted.append("\\x");
      quoted.push_back(kHex[c >> 4]);
      quoted.push_back(kHex[c & 0xF]);
    } else {
      if (c == '"' || c == '\\') quoted.push_back('\\');
      quoted.push_back(ch);
    }
  }
  quoted.push_back('"');
  return quoted;
}

bool IsLeapYear(int year) {
  return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
}

int DaysInMonth(int year, int month) {
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30,
                                  31, 31, 30, 31, 30, 31};
  return month == 2 && IsLeapYear(year) ? 29 : kDays[month - 1];
}

// Days from 1970-01-01 to the given proleptic Gregorian date.
int64_t DaysFromCivil(int64_t year, int month, int day) {
  year -= month <= 2;
  const int64_t era = (year >= 0 ? year : year - 399) / 400;
  const int64_t year_of_era = year - era * 400;
  const int64_t day_of_year =
      (153 * (month + (month > 2 ? -3 : 9)) + 2) / 5 + day - 1;
  const int64_t day_of_era =
      year_of_era * 365 + year_of_era / 4 - year_of_era / 100 + day_of_year;
  return era * 146097 + day_of_era - 719468;
}

// Reads an RFC 3339 date-time: YYYY-MM-DDTh[h]:MM:SS, an optional fraction
// after "." or "," (digits past the ninth are ignored), then "Z" or
// +hh:mm / -hh:mm. On failure `problem` says what is wrong.
class Rfc3339Parser {
 public:
  explicit Rfc3339Parser(std::string_view text) : text_(text) {}

  bool Parse(Instant* instant, std::string* problem) {
    int year, month, day, hour, minute, second;
    if (!Number(4, &year)) return Fail(problem, "the year must be four digits");
    if (!Take('-')) return Fail(problem, "expected \"-\" after the year");
    if (!Number(2, &month))
      return Fail(problem, "the month must be two digits");
    if (month < 1 || month > 12) return Fail(problem, "month out of range");
    if (!Take('-')) return Fail(problem, "expected \"-\" after the month");
    if (!Number(2, &day)) return Fail(problem, "the day must be two digits");
    if (day < 1 || day > DaysInMonth(year, month)) {
      return Fail(problem, "day out of range");
    }
    if (!Take('T')) return Fail(problem, "expected \"T\" after the date");
    if (!Number(Digit(pos_ + 1) ? 2 : 1, &hour)) {
      return Fail(problem, "the hour must be one or two digits");
    }
    if (hour > 23) return Fail(problem, "hour out of range");
    if (!Take(':')) return Fail(problem, "expected \":\" after the hour");
    if (!Number(2, &minute)) {
      return Fail(problem, "the minute must be two digits");
    }
    if (minute > 59) return Fail(problem, "minute out of range");
    if (!Take(':')) return Fail(problem, "expected \":\" after the minute");
    if (!Number(2, &second)) {
      return Fail(problem, "the second must be two digits");
    }
    if (second > 59) return Fail(problem, "second out of range");

    int32_t nanos = 0;
    if (Take('.') || Take(',')) {
      if (!Digit(pos_)) {
        return Fail(problem, "expected a digit after the decimal separator");
      }
      int32_t scale = 100000000;
      for (; Digit(pos_); ++pos_) {
        nanos += (text_[pos_] - '0') * scale;
        scale /= 10;
      }
    }

    int offset_seconds = 0;
    if (pos_ == text_.size()) {
      return Fail(problem, "missing the time zone (\"Z\" or +hh:mm or -hh:mm)");
    }
    if (!Take('Z')) {
      const char sign = text_[pos_];
      if (sign != '+' && sign != '-') {
        return Fail(problem,
                    "expected \"Z\" or a +hh:mm or -hh:mm time zone offset");
      }
      ++pos_;
      int offset_hour, offset_minute;
      if (!Number(2, &offset_hour) || !Take(':') ||
          !Number(2, &offset_minute)) {
        return Fail(problem,
                    "the time zone offset must have the form +hh:mm or -hh:mm");
      }
      if (offset_hour > 23) {
        return Fail(problem, "time zone offset hour out of range");
      }
      if (offset_minute > 59) {
        return Fail(problem, "time zone offset minute out of range");
      }
      offset_seconds = offset_hour * 3600 + offset_minute * 60;
      if (sign == '-') offset_seconds = -offset_seconds;
    }
    if (pos_ != text_.size()) {
      return Fail(problem, "extra text after the time zone");
    }

    instant->Seconds = DaysFromCivil(year, month, day) * 86400 + hour * 3600 +
                       minute * 60 + second - offset_seconds;
    instant->Nanos = nanos;
    return true;
  }

 private:
  bool Digit(size_t at) const {
    return at < text_.size() && text_[at] >= '0' && text_[at] <= '9';
  }

  // Reads exactly `count` digits.
  bool Number(size_t count, int* value) {
    int result = 0;
    for (size_t i = 0; i < count; ++i) {
      if (!Digit(pos_ + i)) return false;
      result = result * 10 + (text_[pos_ + i] - '0');
    }
    pos_ += count;
    *value = result;
    return true;
  }

  bool Take(char expected) {
    if (pos_ < text_.size() && text_[pos_] == expected) {
      ++pos_;
      return true;
    }
    return false;
  }

  bool Fail(std::string* problem, std::string_view what) {
    *problem = Concat({"parsing time ", Quote(text_), ": ", what});
    return false;
  }

  std::string_view text_;
  size_t pos_ = 0;
};

}  // namespace

void Failure::PrependStep(std::string_view step) {
  if (path.empty()) {
    path.assign(step);
  } else {
    path.insert(0, 1, '.');
    path.insert(0, step);
  }
}

void Failure::PrependPosition(size_t position) {
  PrependStep(std::to_string(position));
}

int FindField(std::span<const std::string_view> keys,
              std::string_view stored_key) {
  for (size_t i = 0; i < keys.size(); ++i) {
    if (keys[i] == stored_key) return static_cast<int>(i);
  }
  // A key without capitals or non-ASCII bytes is its own lowercase form,
  // which the exact pass has already tried.
  bool may_lower = false;
  for (char c : stored_key) {
    may_lower |= IsAsciiUpperOrNonAscii(static_cast<unsigned char>(c));
  }
  if (!may_lower) return -1;
  for (size_t i = 0; i < keys.size(); ++i) {
    if (LowercasesTo(stored_key, keys[i])) return static_cast<int>(i);
  }
  return -1;
}

std::string_view BrokenElementKey(const uint8_t* data, uint32_t length,
                                  uint32_t offset) {
  if (data == nullptr || offset + 1 >= length) return {};
  const char* key = reinterpret_cast<const char*>(data) + offset + 1;
  const void* end = std::memchr(key, '\0', length - offset - 1);
  if (end == nullptr) return {};
  return std::string_view(key, static_cast<const char*>(end) - key);
}

bool DecodeText(const bson_iter_t& value, std::string* text, Failure* failure) {
  const bson_type_t type = bson_iter_type(&value);
  switch (type) {
    case BSON_TYPE_UTF8: {
      uint32_t length;
      const char* bytes = bson_iter_utf8(&value, &length);
      text->assign(bytes, length);
      return true;
    }
    case BSON_TYPE_SYMBOL: {
      uint32_t length;
      const char* bytes = bson_iter_symbol(&value, &length);
      text->assign(bytes, length);
      return true;
    }
    case BSON_TYPE_OID: {
      char hex[25];
      bson_oid_to_string(bson_iter_oid(&value), hex);
      text->assign(hex, 24);
      return true;
    }
    case BSON_TYPE_BINARY: {
      bson_subtype_t subtype;
      uint32_t length;
      const uint8_t* bytes;
      // For subtype 0x02 this is already the payload inside its own length.
      bson_iter_binary(&value, &subtype, &length, &bytes);
      if (subtype != BSON_SUBTYPE_BINARY &&
          subtype != BSON_SUBTYPE_BINARY_DEPRECATED) {
        failure->reason = Concat(
            {"only binary values with subtype 0x00 or 0x02 can be decoded "
             "into string, but got subtype ",
             std::to_string(static_cast<unsigned>(subtype))});
        return false;
      }
      text->assign(reinterpret_cast<const char*>(bytes), length);
      return true;
    }
    case BSON_TYPE_NULL:
    case BSON_TYPE_UNDEFINED:
      text->clear();
      return true;
    default:
      failure->reason =
          Concat({"cannot decode ", TypeName(type), " into a string type"});
      return false;
  }
}

bool DecodeInteger(const bson_iter_t& value, int64_t* integer,
                   Failure* failure) {
  const bson_type_t type = bson_iter_type(&value);
  switch (type) {
    case BSON_TYPE_INT32:
      *integer = bson_iter_int32(&value);
      return true;
    case BSON_TYPE_INT64:
      *integer = bson_iter_int64(&value);
      return true;
    case BSON_TYPE_DOUBLE: {
      const double number = bson_iter_double(&value);
      if (std::isnan(number) || std::trunc(number) != number) {
        failure->reason =
            "float64 can only be truncated to a lower precision type when "
            "truncation is enabled";
        return false;
      }
      // -2^63 and 2^63 are exact doubles; the range is [-2^63, 2^63).
      if (!(number >= -0x1p63 && number < 0x1p63)) {
        failure->reason = Concat({FormatShortest(number), " overflows int64"});
        return false;
      }
      *integer = static_cast<int64_t>(number);
      return true;
    }
    case BSON_TYPE_BOOL:
      *integer = bson_iter_bool(&value) ? 1 : 0;
      return true;
    case BSON_TYPE_NULL:
    case BSON_TYPE_UNDEFINED:
      *integer = 0;
      return true;
    default:
      failure->reason =
          Concat({"cannot decode ", TypeName(type), " into an integer type"});
      return false;
  }
}

bool DecodeBoolean(const bson_iter_t& value, bool* boolean, Failure* failure) {
  const bson_type_t type = bson_iter_type(&value);
  switch (type) {
    case BSON_TYPE_BOOL:
      *boolean = bson_iter_bool(&value);
      return true;
    case BSON_TYPE_INT32:
      *boolean = bson_iter_int32(&value) != 0;
      return true;
    case BSON_TYPE_INT64:
      *boolean = bson_iter_int64(&value) != 0;
      return true;
    case BSON_TYPE_DOUBLE:
      // Not-a-number is unequal to zero, so it reads as true.
      *boolean = bson_iter_double(&value) != 0.0;
      return true;
    case BSON_TYPE_NULL:
    case BSON_TYPE_UNDEFINED:
      *boolean = false;
      return true;
    default:
      failure->reason =
          Concat({"cannot decode ", TypeName(type), " into a boolean"});
      return false;
  }
}

bool DecodeDateTime(const bson_iter_t& value, Instant* instant,
                    Failure* failure) {
  const bson_type_t type = bson_iter_type(&value);
  switch (type) {
    case BSON_TYPE_DATE_TIME:
      *instant = Instant::FromUnixMillis(bson_iter_date_time(&value));
      return true;
    case BSON_TYPE_INT64:
      *instant = Instant::FromUnixMillis(bson_iter_int64(&value));
      return true;
    case BSON_TYPE_TIMESTAMP: {
      uint32_t seconds, increment;
      bson_iter_timestamp(&value, &seconds, &increment);
      *instant = Instant{static_cast<int64_t>(seconds), 0};
      return true;
    }
    case BSON_TYPE_UTF8: {
      uint32_t length;
      const char* bytes = bson_iter_utf8(&value, &length);
      return Rfc3339Parser(std::string_view(bytes, length))
          .Parse(instant, &failure->reason);
    }
    case BSON_TYPE_NULL:
    case BSON_TYPE_UNDEFINED:
      *instant = Instant{};
      return true;
    default:
      failure->reason = Concat(
          {"cannot decode ", TypeName(type), " into a ", kDateTimeTypeName});
      return false;
  }
}

void RefuseNestedRecord(bson_type_t type, std::string_view record_name,
                        Failure* failure) {
  failure->reason =
      Concat({"cannot decode ", TypeName(type), " into a ", record_name});
}

void RefuseList(const bson_iter_t& value, std::string_view element_name,
                Failure* failure) {
  const bson_type_t type = bson_iter_type(&value);
  switch (type) {
    case BSON_TYPE_DOCUMENT:
      failure->reason =
          Concat({"cannot decode document into []", element_name});
      return;
    case BSON_TYPE_UTF8:
    case BSON_TYPE_BINARY:
      failure->reason =
          Concat({"cannot decode ", TypeName(type), " into []", element_name,
                  ", which is not a list of bytes"});
      return;
    default:
      failure->reason =
          Concat({"cannot decode ", TypeName(type), " into a slice"});
      return;
  }
}

void SetCorrupt(Failure* failure) {
  failure->reason = "the stored bytes are not valid BSON";
}

Status ToStatus(const Failure& failure) {
  return Status::Failure(
      Concat({"error decoding key ", failure.path, ": ", failure.reason}));
}

Status CorruptDocument() {
  return Status::Failure(
      "error decoding document: the stored bytes are not valid BSON");
}

}  // namespace decode_internal
