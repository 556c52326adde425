#include "wire/retryable_error.h"

#include <algorithm>
#include <optional>

#include "wire/command_reply.h"

namespace {

// The codes an older server's write errors are retried on.
constexpr int32_t kRetryableWriteCodes[] = {
    11600,  // InterruptedAtShutdown
    11602,  // InterruptedDueToReplStateChange
    10107,  // NotWritablePrimary
    13435,  // NotPrimaryNoSecondaryOk
    13436,  // NotPrimaryOrSecondary
    189,    // PrimarySteppedDown
    91,     // ShutdownInProgress
    7,      // HostNotFound
    6,      // HostUnreachable
    89,     // NetworkTimeout
    9001,   // SocketException
    262,    // ExceededTimeLimit
};

// The codes a read is retried on: those of writes and one more.
constexpr int32_t kRetryableReadCodes[] = {
    11600, 11602, 10107, 13435, 13436, 189, 91, 7, 6, 89, 9001, 262,
    134,  // ReadConcernMajorityNotAvailableYet
};

template <size_t N>
bool Listed(const int32_t (&codes)[N], std::optional<int64_t> code) {
  return code.has_value() && std::find(codes, codes + N, *code) != codes + N;
}

// The integer "code" of a document, when it has one.
std::optional<int64_t> CodeOf(const bson_t& document) {
  bson_iter_t it;
  if (!bson_iter_init_find(&it, &document, "code")) return std::nullopt;
  if (!BSON_ITER_HOLDS_INT32(&it) && !BSON_ITER_HOLDS_INT64(&it) &&
      !BSON_ITER_HOLDS_DOUBLE(&it)) {
    return std::nullopt;
  }
  return bson_iter_as_int64(&it);
}

// The sub-document under `key`, when there is one.
bool SubDocument(const bson_t& document, const char* key, bson_t* out) {
  bson_iter_t it;
  if (!bson_iter_init_find(&it, &document, key) ||
      !BSON_ITER_HOLDS_DOCUMENT(&it)) {
    return false;
  }
  uint32_t length = 0;
  const uint8_t* data = nullptr;
  bson_iter_document(&it, &length, &data);
  return bson_init_static(out, data, length);
}

bool LabelIn(const bson_t& document, std::string_view label) {
  bson_iter_t it;
  bson_iter_t labels;
  if (!bson_iter_init_find(&it, &document, "errorLabels") ||
      !BSON_ITER_HOLDS_ARRAY(&it) || !bson_iter_recurse(&it, &labels)) {
    return false;
  }
  while (bson_iter_next(&labels)) {
    if (!BSON_ITER_HOLDS_UTF8(&labels)) continue;
    uint32_t length = 0;
    const char* text = bson_iter_utf8(&labels, &length);
    if (std::string_view(text, length) == label) return true;
  }
  return false;
}

}  // namespace

bool HasErrorLabel(const bson_t& reply, std::string_view label) {
  if (LabelIn(reply, label)) return true;
  bson_t concern;
  return SubDocument(reply, "writeConcernError", &concern) &&
         LabelIn(concern, label);
}

bool IsRetryableWriteReply(const bson_t& reply, const ReplyingServer& server) {
  bson_iter_t it;
  if (bson_iter_init_find(&it, &reply, "writeErrors")) return false;
  const bool ok = ReplyIsOk(reply);
  bson_t concern;
  const bool has_concern_error =
      bson_iter_init_find(&it, &reply, "writeConcernError");
  if (ok && !has_concern_error) return false;
  if (HasErrorLabel(reply, "RetryableWriteError")) return true;
  if (server.max_wire_version >= kLabellingWireVersion) return false;
  // An older server labels nothing; its codes decide.
  if (!ok) return Listed(kRetryableWriteCodes, CodeOf(reply));
  return !server.is_mongos &&
         SubDocument(reply, "writeConcernError", &concern) &&
         Listed(kRetryableWriteCodes, CodeOf(concern));
}

bool WroteNothing(const bson_t& reply) {
  return LabelIn(reply, "NoWritesPerformed");
}

bool IsRetryableReadReply(const bson_t& reply) {
  return !ReplyIsOk(reply) && Listed(kRetryableReadCodes, CodeOf(reply));
}
