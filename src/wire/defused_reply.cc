#include "wire/defused_reply.h"

#include <cstring>

#include "wire/wire_message.h"

namespace {

// A number the driver reads as the error code 0, which it asserts against.
bool IsZeroCode(const bson_iter_t& it) {
  return BSON_ITER_HOLDS_NUMBER(&it) &&
         static_cast<uint32_t>(bson_iter_as_int64(&it)) == 0;
}

// `document` without its elements named `key` whose code is zero.
bool CopyWithoutZeroCode(const bson_t& document, bson_t* out) {
  bool changed = false;
  bson_iter_t it;
  if (!bson_iter_init(&it, &document)) return false;
  while (bson_iter_next(&it)) {
    if (strcmp(bson_iter_key(&it), "code") == 0 && IsZeroCode(it)) {
      changed = true;
      continue;
    }
    bson_append_iter(out, bson_iter_key(&it),
                     static_cast<int>(bson_iter_key_len(&it)), &it);
  }
  return changed;
}

// A writeConcernError the driver cannot descend into, or whose code it
// reads as 0.
bool IsHostileConcern(const bson_iter_t& concern) {
  if (!BSON_ITER_HOLDS_DOCUMENT(&concern)) return true;
  bson_iter_t it;
  if (!bson_iter_recurse(&concern, &it)) return true;
  while (bson_iter_next(&it)) {
    if (strcmp(bson_iter_key(&it), "code") == 0 && IsZeroCode(it)) return true;
  }
  return false;
}

// The common case, decided without a copy: nothing to take out.
bool NeedsDefusing(const bson_t& reply) {
  bson_iter_t it;
  if (!bson_iter_init(&it, &reply)) return false;
  while (bson_iter_next(&it)) {
    const char* key = bson_iter_key(&it);
    if (strcmp(key, "code") == 0 && IsZeroCode(it)) return true;
    if (strcmp(key, "writeConcernError") == 0 && IsHostileConcern(it)) {
      return true;
    }
  }
  return false;
}

}  // namespace

std::optional<BsonDocument> DefusedReply(const bson_t& reply) {
  if (!NeedsDefusing(reply)) return std::nullopt;
  BsonDocument out = BsonDocument::New();
  bool changed = false;
  bson_iter_t it;
  if (!bson_iter_init(&it, &reply)) return std::nullopt;
  while (bson_iter_next(&it)) {
    const char* key = bson_iter_key(&it);
    const int key_length = static_cast<int>(bson_iter_key_len(&it));
    if (strcmp(key, "code") == 0 && IsZeroCode(it)) {
      changed = true;
      continue;
    }
    if (strcmp(key, "writeConcernError") == 0) {
      if (!BSON_ITER_HOLDS_DOCUMENT(&it)) {
        changed = true;
        continue;
      }
      uint32_t length = 0;
      const uint8_t* data = nullptr;
      bson_iter_document(&it, &length, &data);
      bson_t concern;
      if (data != nullptr && bson_init_static(&concern, data, length)) {
        bson_t cleaned;
        bson_append_document_begin(out.get(), key, key_length, &cleaned);
        changed |= CopyWithoutZeroCode(concern, &cleaned);
        bson_append_document_end(out.get(), &cleaned);
        continue;
      }
    }
    bson_append_iter(out.get(), key, key_length, &it);
  }
  if (!changed) return std::nullopt;
  return out;
}

std::optional<std::string> DefusedMessage(std::string_view message,
                                          BsonDocument* original) {
  bson_t body;
  if (!ReplyBody(message, &body)) return std::nullopt;
  std::optional<BsonDocument> defused = DefusedReply(body);
  if (!defused) return std::nullopt;

  // The body is the one section of kind 0; the sections around it stay.
  const auto* start = reinterpret_cast<const char*>(bson_get_data(&body));
  const size_t body_at = static_cast<size_t>(start - message.data());
  const uint32_t flags = ReadLittle32(message.data() + kMessageHeaderSize);
  const size_t end = message.size() - ((flags & kChecksumPresent) ? 4 : 0);
  std::string out(message.substr(0, body_at));
  out.append(reinterpret_cast<const char*>(bson_get_data(defused->get())),
             defused->get()->len);
  out.append(message.substr(body_at + body.len, end - body_at - body.len));
  // The copy carries no checksum: it no longer matches.
  WriteLittle32(out.data() + kMessageHeaderSize, flags & ~kChecksumPresent);
  WriteLittle32(out.data(), static_cast<uint32_t>(out.size()));
  *original = BsonDocument::CopyOf(body);
  return out;
}
