// Status is the result of an operation: success, or a failure carrying the
// exact text that a log line shows. Failures travel as values; nothing in
// this program throws across a module boundary.
#ifndef CREDIT_MIGRATE_BASE_STATUS_H_
#define CREDIT_MIGRATE_BASE_STATUS_H_

#include <optional>
#include <string>
#include <utility>

class Status {
 public:
  static Status Ok() { return Status(); }
  static Status Failure(std::string message) {
    Status status;
    status.message_ = std::move(message);
    return status;
  }

  bool ok() const { return !message_.has_value(); }
  // Only meaningful when !ok().
  const std::string& message() const { return *message_; }

 private:
  Status() = default;
  std::optional<std::string> message_;
};

#endif  // CREDIT_MIGRATE_BASE_STATUS_H_
