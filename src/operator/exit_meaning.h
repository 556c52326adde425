// What an exit status tells the operator, in the words that the closing
// summary and the run report give it.
#ifndef CREDIT_MIGRATE_OPERATOR_EXIT_MEANING_H_
#define CREDIT_MIGRATE_OPERATOR_EXIT_MEANING_H_

#include <string>

// How the run came to its end, where the status alone does not say it.
enum class RunEnd {
  kRun,         // a run's migrations, finished or interrupted
  kDryRun,      // a dry run, finished or interrupted
  kNotStarted,  // it could not start
  kRefused,     // the preflight checks refused the run
  kVerify,      // a verification (--verify), finished or interrupted
};

// E.g. "the migration ran and nothing failed", "interrupted by SIGTERM".
std::string ExitStatusMeaning(int exit_status, RunEnd end);

// "SIGINT", "SIGTERM", "SIGHUP", else "signal N".
std::string SignalNameOf(int signal);

#endif  // CREDIT_MIGRATE_OPERATOR_EXIT_MEANING_H_
