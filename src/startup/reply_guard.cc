#include "startup/reply_guard.h"

#include <cerrno>
#include <cstring>

// The driver's own initiator: exported by libmongoc (the default that
// mongoc_client_set_stream_initiator falls back to) but declared only in
// its private headers.
extern "C" mongoc_stream_t* mongoc_client_default_stream_initiator(
    const mongoc_uri_t* uri, const mongoc_host_list_t* host, void* user_data,
    bson_error_t* error);

namespace {

constexpr int32_t kOpMsg = 2013;
constexpr size_t kHeaderSize = 16;
constexpr uint32_t kChecksumPresent = 1;
// Larger than any message a server sends (48 MB); anything else passes
// unread and the driver judges it.
constexpr uint32_t kLargestMessage = 64 * 1024 * 1024;
// Stream type of the wrapper, distinct from the driver's own types.
constexpr int kGuardedStreamType = 0x4347;

uint32_t ReadLittle32(const char* data) {
  const auto* bytes = reinterpret_cast<const unsigned char*>(data);
  return static_cast<uint32_t>(bytes[0]) |
         static_cast<uint32_t>(bytes[1]) << 8 |
         static_cast<uint32_t>(bytes[2]) << 16 |
         static_cast<uint32_t>(bytes[3]) << 24;
}

void WriteLittle32(char* data, uint32_t value) {
  for (int i = 0; i < 4; i++) {
    data[i] = static_cast<char>((value >> (8 * i)) & 0xff);
  }
}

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

}  // namespace

std::optional<BsonDocument> DefusedReply(const bson_t& reply) {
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
  if (message.size() < kHeaderSize + 4 + 1 + 5) return std::nullopt;
  if (static_cast<int32_t>(ReadLittle32(message.data() + 12)) != kOpMsg) {
    return std::nullopt;
  }
  const uint32_t flags = ReadLittle32(message.data() + kHeaderSize);
  size_t end = message.size();
  if (flags & kChecksumPresent) end -= 4;

  // Sections: kind 0 is the body, kind 1 a document sequence.
  std::string sections;
  bool changed = false;
  size_t pos = kHeaderSize + 4;
  while (pos < end) {
    const char kind = message[pos];
    if (pos + 5 > end) return std::nullopt;
    const uint32_t length = ReadLittle32(message.data() + pos + 1);
    if (length < 5 || length > end - pos - 1) return std::nullopt;
    const std::string_view section = message.substr(pos, 1 + length);
    pos += 1 + length;
    if (kind != 0) {
      sections.append(section);
      continue;
    }
    bson_t body;
    if (!bson_init_static(&body,
                          reinterpret_cast<const uint8_t*>(section.data() + 1),
                          length)) {
      return std::nullopt;
    }
    std::optional<BsonDocument> defused = DefusedReply(body);
    if (!defused) {
      sections.append(section);
      continue;
    }
    changed = true;
    *original = BsonDocument::CopyOf(body);
    sections.push_back('\0');
    sections.append(
        reinterpret_cast<const char*>(bson_get_data(defused->get())),
        defused->get()->len);
  }
  if (!changed) return std::nullopt;

  std::string out(message.substr(0, kHeaderSize + 4));
  // The copy carries no checksum: it no longer matches.
  WriteLittle32(out.data() + kHeaderSize, flags & ~kChecksumPresent);
  out += sections;
  WriteLittle32(out.data(), static_cast<uint32_t>(out.size()));
  return out;
}

namespace {

// What one guarded connection holds between the driver's reads: the rest
// of a reply already taken from the connection, or a read failure to
// report once the bytes before it are handed out.
struct GuardState {
  mongoc_stream_t* base;
  ReplyGuard* guard;
  std::string pending;
  size_t offset = 0;
  bool failure_pending = false;
  int failure_errno = 0;
};

// The driver's view of a guarded connection: its function table first.
struct GuardedStream {
  mongoc_stream_t vtable;
  GuardState* state;
};

GuardState& StateOf(mongoc_stream_t* stream) {
  return *reinterpret_cast<GuardedStream*>(stream)->state;
}

// Takes the next whole message off the connection into `pending`, defused
// where needed. Returns what the first read returned when nothing came.
ssize_t TakeMessage(GuardState& s, int32_t timeout_msec) {
  s.pending.assign(4, '\0');
  s.offset = 0;
  ssize_t n = mongoc_stream_read(s.base, s.pending.data(), 4, 4, timeout_msec);
  if (n <= 0) {
    s.pending.clear();
    return n;
  }
  if (n < 4) {
    s.pending.resize(static_cast<size_t>(n));
    return n;
  }
  const uint32_t length = ReadLittle32(s.pending.data());
  if (length < kHeaderSize || length > kLargestMessage) return n;
  s.pending.resize(length);
  const size_t rest = length - 4;
  ssize_t body = mongoc_stream_read(s.base, s.pending.data() + 4, rest, rest,
                                    timeout_msec);
  if (body < 0 || static_cast<size_t>(body) < rest) {
    // The driver sees the header arrive and the body break off, as it
    // would have without the guard.
    s.failure_pending = true;
    s.failure_errno = errno;
    s.pending.resize(4 + static_cast<size_t>(body > 0 ? body : 0));
    return n;
  }
  BsonDocument original;
  if (std::optional<std::string> defused =
          DefusedMessage(s.pending, &original)) {
    s.pending = std::move(*defused);
  }
  s.guard->NoteReply(std::move(original));
  return n;
}

ssize_t GuardedReadv(mongoc_stream_t* stream, mongoc_iovec_t* iov,
                     size_t iovcnt, size_t min_bytes, int32_t timeout_msec) {
  GuardState& s = StateOf(stream);
  if (s.offset >= s.pending.size()) {
    if (s.failure_pending) {
      s.failure_pending = false;
      s.pending.clear();
      s.offset = 0;
      errno = s.failure_errno;
      return -1;
    }
    ssize_t taken = TakeMessage(s, timeout_msec);
    if (taken <= 0) return taken;
  }
  size_t copied = 0;
  for (size_t i = 0; i < iovcnt && s.offset < s.pending.size(); i++) {
    const size_t count = std::min(static_cast<size_t>(iov[i].iov_len),
                                  s.pending.size() - s.offset);
    memcpy(iov[i].iov_base, s.pending.data() + s.offset, count);
    s.offset += count;
    copied += count;
    if (count < iov[i].iov_len) break;
  }
  if (copied < min_bytes && !s.failure_pending) {
    // A read across a message boundary: the rest comes straight from the
    // connection, unread.
    size_t skip = copied;
    for (size_t i = 0; i < iovcnt; i++) {
      const size_t len = iov[i].iov_len;
      if (skip >= len) {
        skip -= len;
        continue;
      }
      char* at = static_cast<char*>(iov[i].iov_base) + skip;
      ssize_t more = mongoc_stream_read(
          s.base, at, len - skip, std::min(len - skip, min_bytes - copied),
          timeout_msec);
      if (more <= 0) return copied > 0 ? static_cast<ssize_t>(copied) : more;
      copied += static_cast<size_t>(more);
      skip = 0;
      if (copied >= min_bytes) break;
    }
  }
  return static_cast<ssize_t>(copied);
}

void ReleaseWrapper(mongoc_stream_t* stream) {
  auto* guarded = reinterpret_cast<GuardedStream*>(stream);
  delete guarded->state;
  delete guarded;
}

void GuardedDestroy(mongoc_stream_t* stream) {
  mongoc_stream_destroy(StateOf(stream).base);
  ReleaseWrapper(stream);
}

void GuardedFailed(mongoc_stream_t* stream) {
  mongoc_stream_failed(StateOf(stream).base);
  ReleaseWrapper(stream);
}

int GuardedClose(mongoc_stream_t* stream) {
  return mongoc_stream_close(StateOf(stream).base);
}

int GuardedFlush(mongoc_stream_t* stream) {
  return mongoc_stream_flush(StateOf(stream).base);
}

ssize_t GuardedWritev(mongoc_stream_t* stream, mongoc_iovec_t* iov,
                      size_t iovcnt, int32_t timeout_msec) {
  return mongoc_stream_writev(StateOf(stream).base, iov, iovcnt, timeout_msec);
}

int GuardedSetsockopt(mongoc_stream_t* stream, int level, int optname,
                      void* optval, mongoc_socklen_t optlen) {
  return mongoc_stream_setsockopt(StateOf(stream).base, level, optname, optval,
                                  optlen);
}

mongoc_stream_t* GuardedBase(mongoc_stream_t* stream) {
  return StateOf(stream).base;
}

bool GuardedCheckClosed(mongoc_stream_t* stream) {
  GuardState& s = StateOf(stream);
  // Bytes still held for the driver mean the connection is in use.
  if (s.offset < s.pending.size()) return false;
  return mongoc_stream_check_closed(s.base);
}

bool GuardedTimedOut(mongoc_stream_t* stream) {
  return mongoc_stream_timed_out(StateOf(stream).base);
}

bool GuardedShouldRetry(mongoc_stream_t* stream) {
  return mongoc_stream_should_retry(StateOf(stream).base);
}

}  // namespace

void ReplyGuard::Install(mongoc_client_t* client) {
  client_ = client;
  mongoc_client_set_stream_initiator(client, &ReplyGuard::Initiate, this);
}

mongoc_stream_t* ReplyGuard::Initiate(const mongoc_uri_t* uri,
                                      const mongoc_host_list_t* host,
                                      void* user_data, bson_error_t* error) {
  auto* guard = static_cast<ReplyGuard*>(user_data);
  // The driver's own connection: TCP or a Unix socket, TLS as the string
  // asks, with its keepalive and timeouts.
  mongoc_stream_t* base =
      mongoc_client_default_stream_initiator(uri, host, guard->client_, error);
  if (base == nullptr) return nullptr;
  auto* guarded = new GuardedStream{};
  guarded->state = new GuardState{};
  guarded->state->base = base;
  guarded->state->guard = guard;
  mongoc_stream_t& v = guarded->vtable;
  v.type = kGuardedStreamType;
  v.destroy = GuardedDestroy;
  v.failed = GuardedFailed;
  v.close = GuardedClose;
  v.flush = GuardedFlush;
  v.writev = GuardedWritev;
  v.readv = GuardedReadv;
  v.setsockopt = GuardedSetsockopt;
  v.get_base_stream = GuardedBase;
  v.check_closed = GuardedCheckClosed;
  v.timed_out = GuardedTimedOut;
  v.should_retry = GuardedShouldRetry;
  // Polling goes to the socket underneath, which the driver finds itself.
  v.poll = nullptr;
  return &guarded->vtable;
}
