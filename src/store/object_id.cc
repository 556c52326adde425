#include "store/object_id.h"

#include <fcntl.h>
#include <sys/random.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

namespace {

bool ReadUrandom(void* buffer, size_t length) {
  int fd = open("/dev/urandom", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  auto* out = static_cast<uint8_t*>(buffer);
  size_t done = 0;
  while (done < length) {
    ssize_t n = read(fd, out + done, length - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    done += static_cast<size_t>(n);
  }
  close(fd);
  return done == length;
}

// Fills `buffer` from the kernel's cryptographic source. Identifiers that
// could repeat across processes would break inserts silently, so there is
// no weaker fallback: without a random source the process stops.
void FillRandom(void* buffer, size_t length) {
  auto* out = static_cast<uint8_t*>(buffer);
  size_t done = 0;
  while (done < length) {
    ssize_t n = getrandom(out + done, length - done, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // Kernels without getrandom(2) still offer the same pool here.
      if (errno == ENOSYS && ReadUrandom(out + done, length - done)) return;
      std::fputs("no cryptographic random source for ObjectIds\n", stderr);
      std::abort();
    }
    done += static_cast<size_t>(n);
  }
}

struct ObjectIdSource {
  std::array<uint8_t, 5> process_unique;
  std::atomic<uint32_t> counter;

  ObjectIdSource() {
    FillRandom(process_unique.data(), process_unique.size());
    uint32_t start;
    FillRandom(&start, sizeof start);
    counter.store(start, std::memory_order_relaxed);
  }
};

// The process's one source, drawn at its first use and kept until exit.
ObjectIdSource& Source() {
  static ObjectIdSource source;
  return source;
}

}  // namespace

bson_oid_t ComposeObjectId(uint32_t seconds,
                           const std::array<uint8_t, 5>& process_unique,
                           uint32_t counter) {
  bson_oid_t oid;
  oid.bytes[0] = static_cast<uint8_t>(seconds >> 24);
  oid.bytes[1] = static_cast<uint8_t>(seconds >> 16);
  oid.bytes[2] = static_cast<uint8_t>(seconds >> 8);
  oid.bytes[3] = static_cast<uint8_t>(seconds);
  std::memcpy(&oid.bytes[4], process_unique.data(), process_unique.size());
  oid.bytes[9] = static_cast<uint8_t>(counter >> 16);
  oid.bytes[10] = static_cast<uint8_t>(counter >> 8);
  oid.bytes[11] = static_cast<uint8_t>(counter);
  return oid;
}

bson_oid_t NewObjectId() {
  ObjectIdSource& source = Source();
  uint32_t counter = source.counter.fetch_add(1, std::memory_order_relaxed);
  auto seconds = static_cast<uint32_t>(std::time(nullptr));
  return ComposeObjectId(seconds, source.process_unique, counter);
}
