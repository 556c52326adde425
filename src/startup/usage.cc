#include "startup/usage.h"

#include <cstdio>
#include <cstring>
#include <string>

#include "startup/connection_string.h"
#include "startup/version.h"

namespace {

constexpr char kUsage[] =
    "Usage: credit-migrate\n"
    "\n"
    "Migrates a service's data inside one MongoDB deployment from the old\n"
    "schema to the new one: old \"keys\" become \"Keys\" worth credits, old\n"
    "\"orders\" become \"Order\" documents with a single state, every user a\n"
    "\"Customer\", and the undelivered claims of open orders land as\n"
    "\"Bank\" credit balances. It never writes the old database and never\n"
    "reads the new one, so every run inserts all of its documents again.\n"
    "\n"
    "Configuration, from the environment (an optional .env file in the\n"
    "working directory supplies variables the environment does not set):\n"
    "  MONGO_URL     connection string (mongodb:// or mongodb+srv://)\n"
    "  DATABASE_OLD  database to read\n"
    "  DATABASE_NEW  database to write\n"
    "\n"
    "Progress and failures are logged to standard error.\n"
    "\n"
    "Exit status:\n"
    "  0  the migration ran and nothing failed\n"
    "  1  the migration ran, but a document could not be read, decoded or\n"
    "     written (see the log)\n"
    "  2  it could not start: missing configuration, a bad connection\n"
    "     string, or a failed connection or ping\n"
    "\n"
    "Options:\n"
    "  -h, --help  show this text\n"
    "  --version   show the version\n";

}  // namespace

int HandleArguments(int argc, char** argv) {
  if (argc == 2 && (std::strcmp(argv[1], "--help") == 0 ||
                    std::strcmp(argv[1], "-h") == 0)) {
    std::fputs(kUsage, stdout);
    return 0;
  }
  if (argc == 2 && std::strcmp(argv[1], "--version") == 0) {
    std::fputs(VersionText().c_str(), stdout);
    return 0;
  }
  // The refused argument is named, masked in case it is a connection string.
  const char* refused = argv[1];
  for (int i = 1; i < argc; i++) {
    if (std::strcmp(argv[i], "--help") != 0 &&
        std::strcmp(argv[i], "-h") != 0 &&
        std::strcmp(argv[i], "--version") != 0) {
      refused = argv[i];
      break;
    }
  }
  std::string message = "credit-migrate: unexpected argument \"" +
                        MaskConnectionString(refused) + "\"\n\n";
  std::fputs(message.c_str(), stderr);
  std::fputs(kUsage, stderr);
  return 2;
}
