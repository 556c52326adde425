// The fatal path of start-up: the message as one log line, then a "panic: "
// report on standard error, then the epilogue when one is set (what the
// operator is told beyond the log), then exit status 2.
#ifndef CREDIT_MIGRATE_STARTUP_ABORT_H_
#define CREDIT_MIGRATE_STARTUP_ABORT_H_

#include <string>

[[noreturn]] void Abort(const std::string& message);

using AbortEpilogue = void (*)(const std::string& message);
void SetAbortEpilogue(AbortEpilogue epilogue);

#endif  // CREDIT_MIGRATE_STARTUP_ABORT_H_
