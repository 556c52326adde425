// The text that --version prints: the tool's version and the C driver's
// version it runs with.
#ifndef CREDIT_MIGRATE_STARTUP_VERSION_H_
#define CREDIT_MIGRATE_STARTUP_VERSION_H_

#include <string>

// One or more lines, each ending with a line feed.
std::string VersionText();

#endif  // CREDIT_MIGRATE_STARTUP_VERSION_H_
