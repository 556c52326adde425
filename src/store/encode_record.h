// Writing records as BSON documents. Fields go out in declaration order;
// a field flagged kOmitEmpty is left out while it holds its empty value
// (empty text or list, 0, false, the zero instant), though a nested record
// is always written. Integers go as int32 when they fit, else as int64;
// instants as UTC datetimes in milliseconds, rounded towards the past; texts
// byte for byte with their length, so NUL bytes and invalid UTF-8 survive.
#ifndef CREDIT_MIGRATE_STORE_ENCODE_RECORD_H_
#define CREDIT_MIGRATE_STORE_ENCODE_RECORD_H_

#include <bson/bson.h>

#include <string>
#include <string_view>
#include <tuple>

#include "base/instant.h"
#include "store/record.h"
#include "wire/bson_owner.h"

namespace encode_internal {

void AppendText(bson_t* document, std::string_view key,
                const std::string& text);
void AppendInteger(bson_t* document, std::string_view key, int64_t value);
void AppendBoolean(bson_t* document, std::string_view key, bool value);
void AppendDateTime(bson_t* document, std::string_view key, Instant instant);

template <RecordKind T>
void AppendFields(bson_t* document, const T& record);

template <typename T>
bool IsEmpty(const T& value) {
  if constexpr (TextKind<T>) {
    return value.empty();
  } else if constexpr (IntegerKind<T>) {
    return value == 0;
  } else if constexpr (BooleanKind<T>) {
    return !value;
  } else if constexpr (DateTimeKind<T>) {
    return value.IsZero();
  } else if constexpr (ListKind<T>) {
    return value.empty();
  } else {
    return false;  // a nested record is never left out
  }
}

template <typename T>
void AppendValue(bson_t* document, std::string_view key, const T& value) {
  if constexpr (TextKind<T>) {
    AppendText(document, key, value);
  } else if constexpr (IntegerKind<T>) {
    AppendInteger(document, key, value);
  } else if constexpr (BooleanKind<T>) {
    AppendBoolean(document, key, value);
  } else if constexpr (DateTimeKind<T>) {
    AppendDateTime(document, key, value);
  } else if constexpr (RecordKind<T>) {
    bson_t child;
    bson_append_document_begin(document, key.data(),
                               static_cast<int>(key.size()), &child);
    AppendFields(&child, value);
    bson_append_document_end(document, &child);
  } else {
    static_assert(ListKind<T>);
    bson_t array;
    bson_append_array_begin(document, key.data(), static_cast<int>(key.size()),
                            &array);
    uint32_t position = 0;
    for (const auto& element : value) {
      char buffer[16];
      const char* element_key;
      size_t length = bson_uint32_to_string(position++, &element_key, buffer,
                                            sizeof buffer);
      bson_t child;
      bson_append_document_begin(&array, element_key, static_cast<int>(length),
                                 &child);
      AppendFields(&child, element);
      bson_append_document_end(&array, &child);
    }
    bson_append_array_end(document, &array);
  }
}

template <RecordKind T>
void AppendFields(bson_t* document, const T& record) {
  static_assert(IsWellDescribed<T>(),
                "record keys must be distinct, non-empty printable ASCII "
                "and not _id");
  std::apply(
      [&](const auto&... field) {
        ((field.omission == Omission::kWhenEmpty &&
                  IsEmpty(record.*field.member)
              ? void()
              : AppendValue(document, field.key, record.*field.member)),
         ...);
      },
      T::kFields);
}

}  // namespace encode_internal

// The record as one document. Cannot fail for records that fit a BSON
// document (16 MiB on the server; libbson's own limit is far above that).
template <RecordKind T>
BsonDocument EncodeRecord(const T& record) {
  BsonDocument document = BsonDocument::New();
  encode_internal::AppendFields(document.get(), record);
  return document;
}

struct IdentifiedDocument {
  BsonDocument document;  // what to send
  BsonValue id;           // the value of its top-level _id
};

// Gives `document` an identifier: without a top-level "_id" the result is a
// new document that starts with "_id" holding a fresh ObjectId, followed by
// every element of `document` in order; with one, it is an unchanged copy.
IdentifiedDocument EnsureDocumentId(const bson_t& document);

#endif  // CREDIT_MIGRATE_STORE_ENCODE_RECORD_H_
