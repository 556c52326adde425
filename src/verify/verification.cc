#include "verify/verification.h"

#include "base/log.h"
#include "operator/verification_report.h"
#include "verify/database_comparison.h"

int RunVerification(RunTally* tally, VerificationFindings* findings) {
  DatabaseComparison comparison(tally);
  comparison.Compare(findings);
  for (const std::string& line : ComposeVerificationLines(*findings, *tally)) {
    LogJoined(line);
  }
  return findings->exit_status();
}
