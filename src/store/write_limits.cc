#include "store/write_limits.h"

#include <mongoc/mongoc.h>

#include <algorithm>
#include <cstdint>

#include "connection/client.h"
#include "connection/driver_handles.h"

namespace {

// Lowers *limit to the hello reply's positive integer `key`, if it has one.
void Tighten(const bson_t* hello, const char* key, size_t* limit) {
  bson_iter_t it;
  if (hello == nullptr || !bson_iter_init_find(&it, hello, key)) return;
  if (!BSON_ITER_HOLDS_INT32(&it) && !BSON_ITER_HOLDS_INT64(&it) &&
      !BSON_ITER_HOLDS_DOUBLE(&it)) {
    return;
  }
  int64_t value = bson_iter_as_int64(&it);
  if (value > 0) *limit = std::min(*limit, static_cast<size_t>(value));
}

// Bytes one array element takes: type byte, decimal key, NUL, document.
size_t ElementBytes(size_t position, uint32_t document_length) {
  char buffer[16];
  const char* key = nullptr;
  size_t key_length = bson_uint32_to_string(static_cast<uint32_t>(position),
                                            &key, buffer, sizeof buffer);
  return 1 + key_length + 1 + document_length;
}

}  // namespace

WriteLimits KnownWriteLimits(Client* client) {
  WriteLimits limits;
  size_t count = 0;
  mongoc_server_description_t** known =
      mongoc_client_get_server_descriptions(client->raw(), &count);
  ServerDescriptions servers(known, count);
  for (mongoc_server_description_t* server : servers) {
    const bson_t* hello = mongoc_server_description_hello_response(server);
    Tighten(hello, "maxWriteBatchSize", &limits.max_documents);
    Tighten(hello, "maxBsonObjectSize", &limits.max_document_bytes);
    Tighten(hello, "maxMessageSizeBytes", &limits.max_message_bytes);
  }
  return limits;
}

size_t NextCommandEnd(const DocumentBatch& documents, size_t begin, size_t most,
                      const WriteLimits& limits) {
  const size_t count_limit =
      std::max<size_t>(1, std::min(most, limits.max_documents));
  const size_t byte_limit =
      std::min(limits.max_document_bytes, limits.max_message_bytes);
  // The array's own length prefix and terminator.
  size_t bytes = kCommandEnvelopeBytes + 5;
  size_t end = begin;
  while (end < documents.size() && end - begin < count_limit) {
    bytes += ElementBytes(end - begin, documents.Length(end));
    if (end > begin && bytes > byte_limit) break;
    ++end;
  }
  return end;
}
