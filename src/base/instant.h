// Instant is a point in time without a zone, to the nanosecond, covering
// every millisecond count a signed 64-bit integer holds as well as the zero
// instant (the first instant of 1 January of year 1, UTC).
#ifndef CREDIT_MIGRATE_BASE_INSTANT_H_
#define CREDIT_MIGRATE_BASE_INSTANT_H_

#include <cstdint>

struct Instant {
  // Seconds since 1970-01-01T00:00:00Z; Nanos is always in [0, 1e9).
  int64_t Seconds = kZeroSeconds;
  int32_t Nanos = 0;

  // 0001-01-01T00:00:00Z relative to the Unix epoch.
  static constexpr int64_t kZeroSeconds = -62135596800;

  bool IsZero() const { return Seconds == kZeroSeconds && Nanos == 0; }
  friend bool operator==(const Instant&, const Instant&) = default;

  static Instant FromUnixMillis(int64_t millis);
  // Milliseconds since the epoch, rounded towards the past. Wraps silently
  // for instants beyond the int64 millisecond range.
  int64_t UnixMillis() const;
};

// Reads the wall clock.
Instant NowInstant();

#endif  // CREDIT_MIGRATE_BASE_INSTANT_H_
