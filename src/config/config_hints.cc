#include "config/config_hints.h"

#include <cstring>

std::vector<std::string> ConfigurationHints(const Config& config,
                                            const EnvFileOutcome& env_file,
                                            const std::string& directory) {
  std::vector<std::string> missing;
  if (config.MongoURL.empty()) missing.push_back("MONGO_URL");
  if (config.DatabaseOld.empty()) missing.push_back("DATABASE_OLD");
  if (config.DatabaseNew.empty()) missing.push_back("DATABASE_NEW");
  std::string names;
  for (const std::string& name : missing) {
    if (!names.empty()) names += ", ";
    names += name;
  }

  using Fate = EnvFileOutcome::Fate;
  const std::string where = ".env in " + directory + ": ";
  std::string file;
  switch (env_file.fate) {
    case Fate::kRead:
      file = where +
             "read; the missing variables are not in it, or are empty there "
             "or in the environment, which wins";
      break;
    case Fate::kNotFound:
      file = ".env: not found in " + directory;
      break;
    case Fate::kUnreadable:
      file = where + "could not be read: " + std::strerror(env_file.error);
      break;
    case Fate::kNotRegularFile:
      file = where + "passed over: not a regular file";
      break;
    case Fate::kTooLarge:
      file = where + "passed over: larger than " +
             std::to_string(kMaxEnvFileBytes) + " bytes";
      break;
    case Fate::kInvalid:
      file = where + "ignored as a whole because of line " +
             std::to_string(env_file.line);
      break;
  }
  return {"missing: " + names + " (not set, or empty)", file};
}
