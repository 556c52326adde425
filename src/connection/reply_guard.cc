#include "connection/reply_guard.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string_view>

#include "connection/connection_guard.h"
#include "config/driver_uri.h"
#include "wire/compressed_message.h"
#include "wire/wire_message.h"

// The driver's own initiator: exported by libmongoc (the default that
// mongoc_client_set_stream_initiator falls back to) but declared only in
// its private headers.
extern "C" mongoc_stream_t* mongoc_client_default_stream_initiator(
    const mongoc_uri_t* uri, const mongoc_host_list_t* host, void* user_data,
    bson_error_t* error);

// Sets the initiator of a pool's topology scanner, which its server
// monitors copy when they start; exported by libmongoc, declared only in
// its private headers. A pool offers no public way to reach the monitors'
// connections.
extern "C" void _mongoc_client_pool_set_stream_initiator(
    mongoc_client_pool_t* pool, mongoc_stream_initiator_t initiator,
    void* context);

namespace {

// Stream type of the wrapper, distinct from the driver's own types.
constexpr int kGuardedStreamType = 0x4347;
// The type of the driver's buffered stream (private to it), which its
// default initiator puts around every connection.
constexpr int kDriverBufferedStreamType = 3;
// Enough of a request to read its command's name.
constexpr size_t kRequestPrefix = 128;

int64_t NowMicros() { return bson_get_monotonic_time(); }

// What one guarded connection holds between the driver's reads and writes.
struct GuardState {
  explicit GuardState(ConnectionGuard checks) : checks(std::move(checks)) {}

  // What the driver's initiator gave, destroyed with the connection; and
  // the stream under its read buffer, which the guard reads and writes.
  // The guard takes exact messages and reads nothing ahead, so that a
  // monitor polling the socket for its next reply never misses one that
  // a buffer already holds.
  mongoc_stream_t* owned = nullptr;
  mongoc_stream_t* base = nullptr;
  ReplyGuard* guard = nullptr;
  bool application = false;
  std::string host;

  // The rest of a reply already taken from the connection, or a read
  // failure to report once the bytes before it are handed out.
  std::string pending;
  size_t offset = 0;
  bool failure_pending = false;
  int failure_errno = 0;
  // Set once the guard has refused a reply: the connection is done.
  bool broken = false;

  // What the connection's traffic has told, and the verdict on each reply.
  ConnectionGuard checks;

  // The request being written: its first bytes and how far it has come.
  std::string request;
  uint32_t request_length = 0;
  uint32_t request_written = 0;
  bool request_noted = false;
};

// The driver's view of a guarded connection: its function table first.
struct GuardedStream {
  mongoc_stream_t vtable;
  GuardState* state;
};

GuardState& StateOf(mongoc_stream_t* stream) {
  return *reinterpret_cast<GuardedStream*>(stream)->state;
}

// Ends the connection for the driver, with the reason kept for the
// program's failure text.
ssize_t Refuse(GuardState& s, std::string reason) {
  s.broken = true;
  s.pending.clear();
  s.offset = 0;
  if (s.application) {
    s.guard->NoteConnectionFailure(std::move(reason));
  } else {
    s.guard->NoteMonitorFailure(s.host, std::move(reason));
  }
  errno = EPROTO;
  return -1;
}

// The wait the driver asked for, cut to what remains of the set-up time
// while the connection is being set up (*cut tells); false when none
// remains.
bool BoundedTimeout(const GuardState& s, int32_t* timeout_msec, bool* cut) {
  std::optional<int32_t> wait = s.checks.Wait(*timeout_msec, NowMicros(), cut);
  if (!wait) return false;
  *timeout_msec = *wait;
  return true;
}

ssize_t SetUpTimedOut(GuardState& s) {
  return Refuse(s, "connection set-up took longer than the connect timeout (" +
                       std::to_string(s.checks.connect_timeout_ms()) + " ms)");
}

// A read or write that ended short under a wait the set-up time cut: the
// set-up ran out of time, whatever the socket says.
bool SetUpRanOut(const GuardState& s, bool cut) {
  return cut && mongoc_stream_timed_out(s.base);
}

// Checks the message in `pending` and makes it what the driver gets.
// Returns false after refusing it.
bool Admit(GuardState& s) {
  const int32_t response_to = ReadMessageHeader(s.pending).response_to;
  BsonDocument original;
  if (Status status = s.checks.Admit(&s.pending, &original); !status.ok()) {
    Refuse(s, status.message());
    return false;
  }
  if (original && s.application) {
    s.guard->NoteOriginal(response_to, std::move(original));
  }
  return true;
}

// Takes the next whole message off the connection into `pending`, checked
// and defused. Returns what the first read returned when nothing came.
ssize_t TakeMessage(GuardState& s, int32_t timeout_msec) {
  bool cut = false;
  if (!BoundedTimeout(s, &timeout_msec, &cut)) return SetUpTimedOut(s);
  s.pending.assign(4, '\0');
  s.offset = 0;
  ssize_t n = mongoc_stream_read(s.base, s.pending.data(), 4, 4, timeout_msec);
  if (n < 4 && SetUpRanOut(s, cut)) return SetUpTimedOut(s);
  if (n <= 0) {
    s.pending.clear();
    return n;
  }
  if (n < 4) {
    s.pending.resize(static_cast<size_t>(n));
    return n;
  }
  const uint32_t length = ReadLittle32(s.pending.data());
  if (Status status = s.checks.CheckLength(length); !status.ok()) {
    return Refuse(s, status.message());
  }
  if (!BoundedTimeout(s, &timeout_msec, &cut)) return SetUpTimedOut(s);
  s.pending.resize(length);
  const size_t rest = length - 4;
  ssize_t body = mongoc_stream_read(s.base, s.pending.data() + 4, rest, rest,
                                    timeout_msec);
  if (body < 0 || static_cast<size_t>(body) < rest) {
    if (SetUpRanOut(s, cut)) return SetUpTimedOut(s);
    // The driver sees the header arrive and the body break off, as it
    // would have without the guard.
    s.failure_pending = true;
    s.failure_errno = errno;
    s.pending.resize(4 + static_cast<size_t>(body > 0 ? body : 0));
    return n;
  }
  if (!Admit(s)) return -1;
  return n;
}

ssize_t GuardedReadv(mongoc_stream_t* stream, mongoc_iovec_t* iov,
                     size_t iovcnt, size_t min_bytes, int32_t timeout_msec) {
  GuardState& s = StateOf(stream);
  size_t copied = 0;
  size_t i = 0;
  size_t into = 0;  // bytes already filled in iov[i]
  // Every byte the driver gets comes out of a message the guard took whole,
  // even when one read spans the end of one message and the next.
  do {
    if (s.broken) {
      errno = EPROTO;
      return copied > 0 ? static_cast<ssize_t>(copied) : -1;
    }
    if (s.offset >= s.pending.size()) {
      if (s.failure_pending) {
        if (copied > 0) return static_cast<ssize_t>(copied);
        s.failure_pending = false;
        s.pending.clear();
        s.offset = 0;
        errno = s.failure_errno;
        return -1;
      }
      ssize_t taken = TakeMessage(s, timeout_msec);
      if (taken <= 0) return copied > 0 ? static_cast<ssize_t>(copied) : taken;
    }
    while (i < iovcnt && s.offset < s.pending.size()) {
      const size_t count =
          std::min(iov[i].iov_len - into, s.pending.size() - s.offset);
      memcpy(static_cast<char*>(iov[i].iov_base) + into,
             s.pending.data() + s.offset, count);
      s.offset += count;
      copied += count;
      into += count;
      if (into == iov[i].iov_len) {
        i++;
        into = 0;
      }
    }
  } while (copied < min_bytes && i < iovcnt);
  return static_cast<ssize_t>(copied);
}

// The start of each request the driver writes: which command it carries,
// so that replies are tied to their requests and the set-up's end is seen.
void NoteRequest(GuardState& s) {
  if (s.request.size() < kMessageHeaderSize) return;
  if (s.checks.NoteRequest(s.request) == ConnectionGuard::Request::kSetUp ||
      !s.application) {
    return;
  }
  s.guard->NoteCommandRequest(ReadMessageHeader(s.request).request_id);
}

void FollowRequests(GuardState& s, const mongoc_iovec_t* iov, size_t iovcnt) {
  for (size_t i = 0; i < iovcnt; i++) {
    const char* data = static_cast<const char*>(iov[i].iov_base);
    size_t left = iov[i].iov_len;
    while (left > 0) {
      size_t take = 0;
      if (s.request_written < 4) {
        take = std::min(left, static_cast<size_t>(4 - s.request_written));
        s.request.append(data, take);
        s.request_written += static_cast<uint32_t>(take);
        if (s.request_written == 4) {
          s.request_length =
              std::max<uint32_t>(ReadLittle32(s.request.data()), 4);
        }
      } else {
        take = std::min(
            left, static_cast<size_t>(s.request_length - s.request_written));
        if (s.request.size() < kRequestPrefix) {
          s.request.append(data,
                           std::min(take, kRequestPrefix - s.request.size()));
        }
        s.request_written += static_cast<uint32_t>(take);
      }
      data += take;
      left -= take;
      const bool whole =
          s.request_written >= 4 && s.request_written == s.request_length;
      if (!s.request_noted && s.request_written >= 4 &&
          (s.request.size() >= kRequestPrefix || whole)) {
        NoteRequest(s);
        s.request_noted = true;
      }
      if (whole) {
        s.request.clear();
        s.request_written = 0;
        s.request_length = 0;
        s.request_noted = false;
      }
    }
  }
}

ssize_t GuardedWritev(mongoc_stream_t* stream, mongoc_iovec_t* iov,
                      size_t iovcnt, int32_t timeout_msec) {
  GuardState& s = StateOf(stream);
  if (s.broken) {
    errno = EPROTO;
    return -1;
  }
  bool cut = false;
  if (!BoundedTimeout(s, &timeout_msec, &cut)) return SetUpTimedOut(s);
  FollowRequests(s, iov, iovcnt);
  ssize_t written = mongoc_stream_writev(s.base, iov, iovcnt, timeout_msec);
  if (written < 0 && SetUpRanOut(s, cut)) return SetUpTimedOut(s);
  return written;
}

void ReleaseWrapper(mongoc_stream_t* stream) {
  auto* guarded = reinterpret_cast<GuardedStream*>(stream);
  delete guarded->state;
  delete guarded;
}

void GuardedDestroy(mongoc_stream_t* stream) {
  mongoc_stream_destroy(StateOf(stream).owned);
  ReleaseWrapper(stream);
}

void GuardedFailed(mongoc_stream_t* stream) {
  mongoc_stream_failed(StateOf(stream).owned);
  ReleaseWrapper(stream);
}

int GuardedClose(mongoc_stream_t* stream) {
  return mongoc_stream_close(StateOf(stream).base);
}

int GuardedFlush(mongoc_stream_t* stream) {
  return mongoc_stream_flush(StateOf(stream).base);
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
  if (s.broken) return true;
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

uint32_t OfferedCompressors(const mongoc_uri_t* uri) {
  uint32_t offered = 0;
  const bson_t* names = mongoc_uri_get_compressors(uri);
  bson_iter_t it;
  if (names != nullptr && bson_iter_init(&it, names)) {
    while (bson_iter_next(&it)) {
      if (std::optional<uint8_t> id = CompressorId(bson_iter_key(&it))) {
        offered |= 1u << *id;
      }
    }
  }
  return offered;
}

}  // namespace

void ReplyGuard::InstallOnPool(mongoc_client_pool_t* pool) {
  _mongoc_client_pool_set_stream_initiator(pool, &ReplyGuard::InitiateMonitor,
                                           this);
}

void ReplyGuard::InstallOnClient(mongoc_client_t* client) {
  {
    std::lock_guard<std::mutex> lock(client_mutex_);
    client_ = client;
  }
  client_known_.notify_all();
  mongoc_client_set_stream_initiator(client, &ReplyGuard::InitiateApplication,
                                     this);
}

void ReplyGuard::BeginCommand() {
  command_sent_ = false;
  original_ = BsonDocument();
  failure_.clear();
}

const bson_t* ReplyGuard::Original() const {
  if (!command_sent_ || !original_ ||
      original_response_to_ != command_request_id_) {
    return nullptr;
  }
  return original_.get();
}

void ReplyGuard::NoteCommandRequest(int32_t request_id) {
  // A retry on another connection makes the new request the command's.
  command_sent_ = true;
  command_request_id_ = request_id;
}

void ReplyGuard::NoteOriginal(int32_t response_to, BsonDocument original) {
  original_response_to_ = response_to;
  original_ = std::move(original);
}

void ReplyGuard::NoteMonitorFailure(const std::string& host, std::string text) {
  std::lock_guard<std::mutex> lock(monitor_mutex_);
  monitor_failures_[host] = std::move(text);
}

std::string ReplyGuard::TakeMonitorFailure(const std::string& host) {
  std::lock_guard<std::mutex> lock(monitor_mutex_);
  auto found = monitor_failures_.find(host);
  if (found == monitor_failures_.end()) return {};
  std::string text = std::move(found->second);
  monitor_failures_.erase(found);
  return text;
}

mongoc_stream_t* ReplyGuard::InitiateApplication(const mongoc_uri_t* uri,
                                                 const mongoc_host_list_t* host,
                                                 void* user_data,
                                                 bson_error_t* error) {
  return static_cast<ReplyGuard*>(user_data)->Initiate(uri, host, true, error);
}

mongoc_stream_t* ReplyGuard::InitiateMonitor(const mongoc_uri_t* uri,
                                             const mongoc_host_list_t* host,
                                             void* user_data,
                                             bson_error_t* error) {
  return static_cast<ReplyGuard*>(user_data)->Initiate(uri, host, false, error);
}

mongoc_stream_t* ReplyGuard::Initiate(const mongoc_uri_t* uri,
                                      const mongoc_host_list_t* host,
                                      bool application, bson_error_t* error) {
  mongoc_client_t* client = nullptr;
  {
    // The monitors start inside the pop that gives the client.
    std::unique_lock<std::mutex> lock(client_mutex_);
    client_known_.wait(lock, [this] { return client_ != nullptr; });
    client = client_;
  }
  const int32_t connect_timeout_ms = mongoc_uri_get_option_as_int32(
      uri, MONGOC_URI_CONNECTTIMEOUTMS, kDefaultTimeoutMs);
  const int64_t started = NowMicros();
  // The driver's own connection: TCP or a Unix socket, TLS as the string
  // asks (the client's settings only are read), with its keepalive.
  mongoc_stream_t* owned =
      mongoc_client_default_stream_initiator(uri, host, client, error);
  if (owned == nullptr) return nullptr;
  auto* guarded = new GuardedStream{};
  guarded->state =
      new GuardState(ConnectionGuard(application, OfferedCompressors(uri),
                                     connect_timeout_ms, started, scrub_));
  GuardState& s = *guarded->state;
  s.owned = owned;
  s.base = owned;
  if (owned->type == kDriverBufferedStreamType &&
      mongoc_stream_get_base_stream(owned) != nullptr) {
    s.base = mongoc_stream_get_base_stream(owned);
  }
  s.guard = this;
  s.application = application;
  s.host = host->host_and_port;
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
