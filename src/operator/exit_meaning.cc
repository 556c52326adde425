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
  if (end == RunEnd::kResumeRefused) {
    return "the resume refused to go on (a failed check, documents the old "
           "database does not imply, or documents written while it read); "
           "nothing was written";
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
    return "the verification is incomplete: a read failed, the "
           "deployment was lost, or documents were written while it read; "
           "nothing was written";
  }
  if (end == RunEnd::kResume) {
    if (exit_status == 0) {
      return "the resume ran and the new database holds exactly the "
             "documents the old one implies";
    }
    if (exit_status == 1) {
      return "the resume ran, but documents are still missing: an insert "
             "failed or its outcome is unknown, or the old database changed "
             "since it was compared";
    }
    return "the resume did not finish: a read failed, or the deployment "
           "was lost; what was written stands";
  }
  if (end == RunEnd::kDeploymentLost ||
      (end == RunEnd::kRun && exit_status == kIncompleteRunStatus)) {
    return kIncompleteRunMeaning;
  }
  if (end == RunEnd::kDryRun) {
    return exit_status == 0 ? "the dry run ran and no check failed"
                            : "the dry run ran and a check failed";
  }
  return exit_status == 0 ? "the migration ran and nothing failed"
                          : "the migration ran, but something failed";
}

int FinishedRunStatus(const RunTally& tally, bool clean) {
  for (const ReadTally& read : tally.reads()) {
    if (read.failed) return kIncompleteRunStatus;
  }
  return clean ? 0 : 1;
}
