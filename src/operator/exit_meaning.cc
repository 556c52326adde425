#include "operator/exit_meaning.h"

#include "base/interruption.h"

std::string SignalNameOf(int signal) {
  const char* name = InterruptingSignalName(signal);
  return name != nullptr ? name : "signal " + std::to_string(signal);
}

std::string ExitStatusMeaning(int exit_status, RunEnd end) {
  if (exit_status > 128) {
    return "interrupted by " + SignalNameOf(exit_status - 128);
  }
  if (end == RunEnd::kRefused) {
    return "a preflight check failed; nothing was written";
  }
  if (end == RunEnd::kNotStarted || exit_status == 2) {
    return "it could not start; nothing was written";
  }
  if (end == RunEnd::kVerify) {
    if (exit_status == 0) {
      return "the verification ran and the new database is exact";
    }
    if (exit_status == 1) {
      return "the verification ran and the new database differs from what "
             "the old one implies";
    }
    return "the verification is incomplete: a read failed, or the "
           "deployment was lost; nothing was written";
  }
  if (end == RunEnd::kDryRun) {
    return exit_status == 0 ? "the dry run ran and no check failed"
                            : "the dry run ran and a check failed";
  }
  return exit_status == 0 ? "the migration ran and nothing failed"
                          : "the migration ran, but something failed";
}
