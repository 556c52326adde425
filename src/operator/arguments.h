// The command line. With no arguments the program migrates; the options
// change how the new documents are written, or only preview them, and
// --help and --version answer without touching any database.
//
// An argument it does not know, a bad option value, an option given twice,
// or an option's value that starts with "--" (an option that took the place
// of a missing value) is one line on standard error naming it (masked, in
// case it is a connection string) and a pointer to --help, exit status 2.
// "--" ends the options; the program takes no other arguments. --resume
// takes none of --dry-run, --preflight and --verify; --verify takes none
// of --dry-run, --preflight and --batch-size. Otherwise --help
// wins over --version, and either wins over the run options.
#ifndef CREDIT_MIGRATE_OPERATOR_ARGUMENTS_H_
#define CREDIT_MIGRATE_OPERATOR_ARGUMENTS_H_

#include <cstddef>
#include <optional>
#include <string>

struct RunOptions {
  bool dry_run = false;
  // Check the databases as a dry run does before writing anything, and
  // refuse to start when a check fails.
  bool preflight = false;
  // Documents per insert command; 1 is one insert per document.
  size_t batch_size = 1;
  // Where the run report goes; empty for none.
  std::string report_path;
  // Writes nothing: compares the new database with what the old one
  // implies. Takes none of the options above but --report.
  bool verify = false;
  // Inserts what the new database lacks of what the old one implies, and
  // refuses when it holds anything else. Takes --batch-size and --report.
  bool resume = false;
};

inline constexpr size_t kMaxBatchSize = 100000;

// What the command line asks for, before anything is printed.
struct CommandLine {
  RunOptions options;
  bool help = false;
  bool version = false;
  // The refusal's text (without the program's name and the pointer to
  // --help), empty when the command line is sound.
  std::string refusal;
};

CommandLine ReadCommandLine(int argc, const char* const* argv);

// The options to run with, or nullopt after printing what was asked for or
// what was wrong, with the exit status in *exit_status.
std::optional<RunOptions> ParseArguments(int argc, const char* const* argv,
                                         int* exit_status);

#endif  // CREDIT_MIGRATE_OPERATOR_ARGUMENTS_H_
