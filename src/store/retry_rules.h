// The decisions of a retried insert or find, free of the driver, so that
// the rules can be read and tested on their own: which failure sends a
// command once more, which attempt's outcome stands, and when a server
// that takes no retryable writes is looked at again. The sending itself is
// in store/retryable_write.h and store/retryable_read.h.
#ifndef CREDIT_MIGRATE_STORE_RETRY_RULES_H_
#define CREDIT_MIGRATE_STORE_RETRY_RULES_H_

#include <bson/bson.h>

#include <cstdint>
#include <optional>

// A deployment that takes no retryable writes (a standalone) only becomes
// one that does when it is restarted into a replica set, which the driver
// reports as a change of the topology. The verdict holds until then, rather
// than being taken afresh, with a copy of the server's whole description,
// for every insert.
class RetryableWritesVerdict {
 public:
  // True while the servers were found to take none at `topology_changes`,
  // the driver's current count of changes.
  bool Refused(uint64_t topology_changes) const {
    return refused_at_.has_value() && *refused_at_ == topology_changes;
  }
  // The chosen server took none; `topology_changes` was read before it
  // was chosen.
  void NoteRefused(uint64_t topology_changes) {
    refused_at_ = topology_changes;
  }

 private:
  std::optional<uint64_t> refused_at_;
};

// What became of the second attempt of an insert.
enum class WriteRetry {
  kNoServer,      // no writable server within the selection timeout
  kNotRetryable,  // the server chosen takes no retryable writes
  kWroteNothing,  // sent; the server says it wrote nothing
  kAnswered,      // sent; any other outcome, a failure included
};

// The attempt whose outcome the insert reports: the retry's, unless it was
// never sent or the server says it wrote nothing.
enum class ReportedAttempt { kFirst, kRetry };
ReportedAttempt ReportedWriteAttempt(WriteRetry retry);

// Whether a failed find goes out once more: after a network failure
// (`network_failure`, no reply), or a reply with a code that reads are
// retried on (wire/retryable_error.h); null `reply` when none came.
bool FindFailureRetryable(bool network_failure, const bson_t* reply);

// Whether the server chosen for a find's retry takes one (3.6 and later).
bool RetriesReads(int64_t max_wire_version);

#endif  // CREDIT_MIGRATE_STORE_RETRY_RULES_H_
