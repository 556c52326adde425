// The fatal path of start-up: the message as one log line, then a "panic: "
// report on standard error, then exit status 2.
#ifndef CREDIT_MIGRATE_STARTUP_ABORT_H_
#define CREDIT_MIGRATE_STARTUP_ABORT_H_

#include <string>

[[noreturn]] void Abort(const std::string& message);

#endif  // CREDIT_MIGRATE_STARTUP_ABORT_H_
