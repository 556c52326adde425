#include "store/retry_rules.h"

#include "wire/retryable_error.h"

namespace {

// Servers from 3.6 on take a read sent again.
constexpr int64_t kRetryableReadWireVersion = 6;

}  // namespace

ReportedAttempt ReportedWriteAttempt(WriteRetry retry) {
  return retry == WriteRetry::kAnswered ? ReportedAttempt::kRetry
                                        : ReportedAttempt::kFirst;
}

bool FindFailureRetryable(bool network_failure, const bson_t* reply) {
  if (reply == nullptr) return network_failure;
  return IsRetryableReadReply(*reply);
}

bool RetriesReads(int64_t max_wire_version) {
  return max_wire_version >= kRetryableReadWireVersion;
}
