#include "store/encode_record.h"

#include <limits>

#include "store/object_id.h"

namespace encode_internal {

void AppendText(bson_t* document, std::string_view key,
                const std::string& text) {
  bson_append_utf8(document, key.data(), static_cast<int>(key.size()),
                   text.data(), static_cast<int>(text.size()));
}

void AppendInteger(bson_t* document, std::string_view key, int64_t value) {
  if (value >= std::numeric_limits<int32_t>::min() &&
      value <= std::numeric_limits<int32_t>::max()) {
    bson_append_int32(document, key.data(), static_cast<int>(key.size()),
                      static_cast<int32_t>(value));
  } else {
    bson_append_int64(document, key.data(), static_cast<int>(key.size()),
                      value);
  }
}

void AppendBoolean(bson_t* document, std::string_view key, bool value) {
  bson_append_bool(document, key.data(), static_cast<int>(key.size()), value);
}

void AppendDateTime(bson_t* document, std::string_view key, Instant instant) {
  bson_append_date_time(document, key.data(), static_cast<int>(key.size()),
                        instant.UnixMillis());
}

}  // namespace encode_internal

IdentifiedDocument EnsureDocumentId(const bson_t& document) {
  bson_iter_t iter;
  if (bson_iter_init_find(&iter, &document, "_id")) {
    return {BsonDocument::CopyOf(document),
            BsonValue::CopyOf(*bson_iter_value(&iter))};
  }
  const bson_oid_t oid = NewObjectId();
  // "_id" costs 17 bytes: type, key and NUL, 12 bytes of ObjectId.
  BsonDocument result(bson_sized_new(document.len + 17));
  bson_append_oid(result.get(), "_id", 3, &oid);
  bson_concat(result.get(), &document);
  return {std::move(result), BsonValue::OfObjectId(oid)};
}
