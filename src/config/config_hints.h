// What the operator is told after the abort's report when the configuration
// is incomplete: which variables are missing, and what became of ".env".
// Names, a directory and a line number only: never a value, which may be a
// secret.
#ifndef CREDIT_MIGRATE_CONFIG_CONFIG_HINTS_H_
#define CREDIT_MIGRATE_CONFIG_CONFIG_HINTS_H_

#include <string>
#include <vector>

#include "config/config.h"
#include "config/env_file.h"

// One text per hint, e.g. "missing: DATABASE_OLD (not set, or empty)" and
// ".env: not found in /srv/migrate"; `directory` is where ".env" was looked
// for.
std::vector<std::string> ConfigurationHints(const Config& config,
                                            const EnvFileOutcome& env_file,
                                            const std::string& directory);

#endif  // CREDIT_MIGRATE_CONFIG_CONFIG_HINTS_H_
