// The fatal path of start-up: the message as one log line, then a "panic: "
// report on standard error, ending on an empty line, then the epilogue when
// one is set (what the operator is told after that line, and the run
// report), then exit status 2.
#ifndef CREDIT_MIGRATE_CONFIG_ABORT_H_
#define CREDIT_MIGRATE_CONFIG_ABORT_H_

#include <string>

[[noreturn]] void Abort(const std::string& message);

using AbortEpilogue = void (*)(const std::string& message);
void SetAbortEpilogue(AbortEpilogue epilogue);

#endif  // CREDIT_MIGRATE_CONFIG_ABORT_H_
