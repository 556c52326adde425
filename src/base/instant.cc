#include "base/instant.h"

#include <time.h>

Instant Instant::FromUnixMillis(int64_t millis) {
  int64_t seconds = millis / 1000;
  int64_t rest = millis % 1000;
  if (rest < 0) {
    seconds -= 1;
    rest += 1000;
  }
  return Instant{seconds, static_cast<int32_t>(rest * 1000000)};
}

int64_t Instant::UnixMillis() const {
  // Unsigned arithmetic: wrapping is defined, and Nanos is never negative,
  // so the division already rounds towards the past.
  uint64_t millis = static_cast<uint64_t>(Seconds) * 1000u +
                    static_cast<uint64_t>(Nanos / 1000000);
  return static_cast<int64_t>(millis);
}

Instant NowInstant() {
  timespec now;
  clock_gettime(CLOCK_REALTIME, &now);
  return Instant{static_cast<int64_t>(now.tv_sec),
                 static_cast<int32_t>(now.tv_nsec)};
}
