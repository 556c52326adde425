#include "store/document_id.h"

#include "connection/driver_handles.h"

std::string DocumentIdOf(const bson_t& document) {
  bson_iter_t it;
  if (!bson_iter_init_find(&it, &document, "_id")) return {};
  return DocumentIdFrom(*bson_iter_value(&it));
}

std::string DocumentIdFrom(const bson_value_t& id) {
  if (id.value_type == BSON_TYPE_EOD) return {};
  StackDocument holder;
  if (!bson_append_value(holder.get(), "_id", 3, &id)) return {};
  return std::string(reinterpret_cast<const char*>(bson_get_data(holder.get())),
                     holder.get()->len);
}
