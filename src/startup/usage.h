// Command-line arguments. The migration itself takes none; these only let a
// user ask what the tool is without it touching any database.
#ifndef CREDIT_MIGRATE_STARTUP_USAGE_H_
#define CREDIT_MIGRATE_STARTUP_USAGE_H_

// Handles a command line that has arguments and returns the exit status:
// --help/-h and --version print to standard output and give 0; anything
// else prints the usage to standard error and gives 2.
int HandleArguments(int argc, char** argv);

#endif  // CREDIT_MIGRATE_STARTUP_USAGE_H_
