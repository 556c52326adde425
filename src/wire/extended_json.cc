#include "wire/extended_json.h"

#include <charconv>
#include <cinttypes>
#include <cmath>
#include <cstdio>
#include <cstring>

namespace {

// Nesting deeper than this is written as "{ ... }", as libbson's own
// renderer does, so a hostile reply cannot exhaust the stack.
constexpr int kMaxDepth = 200;

void AppendValue(std::string* out, const bson_iter_t& it, int depth);

void AppendQuoted(std::string* out, const char* text, size_t length) {
  static const char kHex[] = "0123456789abcdef";
  out->push_back('"');
  for (size_t i = 0; i < length; i++) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    switch (c) {
      case '"':
        out->append("\\\"");
        break;
      case '\\':
        out->append("\\\\");
        break;
      case '\n':
        out->append("\\n");
        break;
      case '\r':
        out->append("\\r");
        break;
      case '\t':
        out->append("\\t");
        break;
      case '\b':
        out->append("\\b");
        break;
      case '\f':
        out->append("\\f");
        break;
      default:
        if (c < 0x20) {
          out->append("\\u00");
          out->push_back(kHex[c >> 4]);
          out->push_back(kHex[c & 0xf]);
        } else {
          out->push_back(static_cast<char>(c));
        }
    }
  }
  out->push_back('"');
}

std::string Base64(const uint8_t* data, uint32_t length) {
  static const char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  out.reserve((length + 2) / 3 * 4);
  for (uint32_t i = 0; i < length; i += 3) {
    uint32_t chunk = static_cast<uint32_t>(data[i]) << 16;
    if (i + 1 < length) chunk |= static_cast<uint32_t>(data[i + 1]) << 8;
    if (i + 2 < length) chunk |= data[i + 2];
    out.push_back(kAlphabet[(chunk >> 18) & 63]);
    out.push_back(kAlphabet[(chunk >> 12) & 63]);
    out.push_back(i + 1 < length ? kAlphabet[(chunk >> 6) & 63] : '=');
    out.push_back(i + 2 < length ? kAlphabet[chunk & 63] : '=');
  }
  return out;
}

void AppendQuoted(std::string* out, const char* text) {
  AppendQuoted(out, text, strlen(text));
}

void AppendDouble(std::string* out, double value) {
  if (std::isnan(value)) {
    out->append("NaN");
  } else if (std::isinf(value)) {
    out->append(value > 0 ? "Infinity" : "-Infinity");
  } else {
    char buffer[64];
    auto result = std::to_chars(buffer, buffer + sizeof buffer, value);
    std::string text(buffer, result.ptr);
    if (text.find_first_of(".e") == std::string::npos) text += ".0";
    for (char& c : text) {
      if (c == 'e') c = 'E';
    }
    out->append(text);
  }
}

void AppendDocument(std::string* out, const bson_t& document, bool is_array,
                    int depth) {
  out->push_back(is_array ? '[' : '{');
  bson_iter_t it;
  bool first = true;
  if (bson_iter_init(&it, &document)) {
    while (bson_iter_next(&it)) {
      if (!first) out->push_back(',');
      first = false;
      if (!is_array) {
        AppendQuoted(out, bson_iter_key(&it), bson_iter_key_len(&it));
        out->push_back(':');
      }
      AppendValue(out, it, depth);
    }
  }
  out->push_back(is_array ? ']' : '}');
}

void AppendNested(std::string* out, const bson_iter_t& it, bool is_array,
                  int depth) {
  if (depth >= kMaxDepth) {
    out->append("{ ... }");
    return;
  }
  uint32_t length = 0;
  const uint8_t* data = nullptr;
  if (is_array) {
    bson_iter_array(&it, &length, &data);
  } else {
    bson_iter_document(&it, &length, &data);
  }
  bson_t nested;
  if (data != nullptr && bson_init_static(&nested, data, length)) {
    AppendDocument(out, nested, is_array, depth + 1);
  } else {
    out->append(is_array ? "[]" : "{}");
  }
}

void AppendOid(std::string* out, const bson_oid_t* oid) {
  char hex[25];
  bson_oid_to_string(oid, hex);
  out->append("{\"$oid\":\"").append(hex).append("\"}");
}

void AppendValue(std::string* out, const bson_iter_t& const_it, int depth) {
  bson_iter_t it = const_it;
  switch (bson_iter_type(&it)) {
    case BSON_TYPE_DOUBLE:
      out->append("{\"$numberDouble\":\"");
      AppendDouble(out, bson_iter_double(&it));
      out->append("\"}");
      break;
    case BSON_TYPE_UTF8: {
      uint32_t length = 0;
      const char* text = bson_iter_utf8(&it, &length);
      AppendQuoted(out, text, length);
      break;
    }
    case BSON_TYPE_DOCUMENT:
      AppendNested(out, it, false, depth);
      break;
    case BSON_TYPE_ARRAY:
      AppendNested(out, it, true, depth);
      break;
    case BSON_TYPE_BINARY: {
      bson_subtype_t subtype;
      uint32_t length = 0;
      const uint8_t* data = nullptr;
      bson_iter_binary(&it, &subtype, &length, &data);
      std::string encoded = Base64(data, length);
      char sub[8];
      std::snprintf(sub, sizeof sub, "%02x", static_cast<unsigned>(subtype));
      out->append("{\"$binary\":{\"base64\":\"").append(encoded);
      out->append("\",\"subType\":\"").append(sub).append("\"}}");
      break;
    }
    case BSON_TYPE_UNDEFINED:
      out->append("{\"$undefined\":true}");
      break;
    case BSON_TYPE_OID:
      AppendOid(out, bson_iter_oid(&it));
      break;
    case BSON_TYPE_BOOL:
      out->append(bson_iter_bool(&it) ? "true" : "false");
      break;
    case BSON_TYPE_DATE_TIME:
      out->append("{\"$date\":{\"$numberLong\":\"")
          .append(std::to_string(bson_iter_date_time(&it)))
          .append("\"}}");
      break;
    case BSON_TYPE_NULL:
      out->append("null");
      break;
    case BSON_TYPE_REGEX: {
      const char* options = nullptr;
      const char* pattern = bson_iter_regex(&it, &options);
      out->append("{\"$regularExpression\":{\"pattern\":");
      AppendQuoted(out, pattern);
      out->append(",\"options\":");
      AppendQuoted(out, options != nullptr ? options : "");
      out->append("}}");
      break;
    }
    case BSON_TYPE_DBPOINTER: {
      uint32_t length = 0;
      const char* collection = nullptr;
      const bson_oid_t* oid = nullptr;
      bson_iter_dbpointer(&it, &length, &collection, &oid);
      out->append("{\"$dbPointer\":{\"$ref\":");
      AppendQuoted(out, collection, length);
      out->append(",\"$id\":");
      AppendOid(out, oid);
      out->append("}}");
      break;
    }
    case BSON_TYPE_CODE: {
      uint32_t length = 0;
      const char* code = bson_iter_code(&it, &length);
      out->append("{\"$code\":");
      AppendQuoted(out, code, length);
      out->push_back('}');
      break;
    }
    case BSON_TYPE_SYMBOL: {
      uint32_t length = 0;
      const char* symbol = bson_iter_symbol(&it, &length);
      out->append("{\"$symbol\":");
      AppendQuoted(out, symbol, length);
      out->push_back('}');
      break;
    }
    case BSON_TYPE_CODEWSCOPE: {
      uint32_t length = 0, scope_length = 0;
      const uint8_t* scope_data = nullptr;
      const char* code =
          bson_iter_codewscope(&it, &length, &scope_length, &scope_data);
      out->append("{\"$code\":");
      AppendQuoted(out, code, length);
      out->append(",\"$scope\":");
      bson_t scope;
      if (depth >= kMaxDepth) {
        out->append("{ ... }");
      } else if (scope_data != nullptr &&
                 bson_init_static(&scope, scope_data, scope_length)) {
        AppendDocument(out, scope, false, depth + 1);
      } else {
        out->append("{}");
      }
      out->push_back('}');
      break;
    }
    case BSON_TYPE_INT32:
      out->append("{\"$numberInt\":\"")
          .append(std::to_string(bson_iter_int32(&it)))
          .append("\"}");
      break;
    case BSON_TYPE_TIMESTAMP: {
      uint32_t seconds = 0, increment = 0;
      bson_iter_timestamp(&it, &seconds, &increment);
      out->append("{\"$timestamp\":{\"t\":").append(std::to_string(seconds));
      out->append(",\"i\":").append(std::to_string(increment)).append("}}");
      break;
    }
    case BSON_TYPE_INT64:
      out->append("{\"$numberLong\":\"")
          .append(std::to_string(bson_iter_int64(&it)))
          .append("\"}");
      break;
    case BSON_TYPE_DECIMAL128: {
      bson_decimal128_t value;
      bson_iter_decimal128(&it, &value);
      char text[BSON_DECIMAL128_STRING];
      bson_decimal128_to_string(&value, text);
      out->append("{\"$numberDecimal\":\"").append(text).append("\"}");
      break;
    }
    case BSON_TYPE_MAXKEY:
      out->append("{\"$maxKey\":1}");
      break;
    case BSON_TYPE_MINKEY:
      out->append("{\"$minKey\":1}");
      break;
    default:
      out->append("null");
      break;
  }
}

}  // namespace

void AppendCanonicalValue(std::string* out, const bson_iter_t& it) {
  AppendValue(out, it, 0);
}

std::string DetailsText(const bson_t& document) {
  std::string out = "{";
  bson_iter_t it;
  bool first = true;
  if (bson_iter_init(&it, &document)) {
    while (bson_iter_next(&it)) {
      if (!first) out.push_back(',');
      first = false;
      AppendQuoted(&out, bson_iter_key(&it), bson_iter_key_len(&it));
      out.append(": ");
      AppendValue(&out, it, 1);
    }
  }
  out.push_back('}');
  return out;
}
