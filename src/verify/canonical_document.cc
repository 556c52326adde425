#include "verify/canonical_document.h"

#include <cstring>

#include "connection/driver_handles.h"

bool IsStamp(const char* key) {
  return std::strcmp(key, "createdAt") == 0 ||
         std::strcmp(key, "updatedAt") == 0;
}

namespace {

std::string Unwalkable(const bson_t& document) {
  std::string form = "!";
  form.append(reinterpret_cast<const char*>(bson_get_data(&document)),
              document.len);
  return form;
}

}  // namespace

std::string CanonicalForm(const bson_t& document) {
  bson_iter_t it;
  if (!bson_iter_init(&it, &document)) return Unwalkable(document);
  StackDocument form;
  bool id_seen = false;
  while (bson_iter_next(&it)) {
    const char* key = bson_iter_key(&it);
    // Only the document's own _id: a second one is a field more.
    if (!id_seen && std::strcmp(key, "_id") == 0) {
      id_seen = true;
      continue;
    }
    if (BSON_ITER_HOLDS_DATE_TIME(&it) && IsStamp(key)) {
      bson_append_date_time(form.get(), key, -1, 0);
    } else if (!bson_append_iter(form.get(), key, -1, &it)) {
      return Unwalkable(document);
    }
  }
  // A document cut short inside its elements.
  if (it.err_off != 0) return Unwalkable(document);
  return std::string(reinterpret_cast<const char*>(bson_get_data(form.get())),
                     form.get()->len);
}
