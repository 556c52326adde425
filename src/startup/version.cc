#include "startup/version.h"

std::string VersionText() {
  return std::string("credit-migrate ") + CREDIT_MIGRATE_VERSION + "\n";
}
