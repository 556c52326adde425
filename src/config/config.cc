#include "config/config.h"

#include <cstdlib>

namespace {

std::string Variable(const char* name) {
  const char* value = std::getenv(name);
  return value != nullptr ? std::string(value) : std::string();
}

}  // namespace

Config ReadConfig() {
  Config config;
  config.MongoURL = Variable("MONGO_URL");
  config.DatabaseOld = Variable("DATABASE_OLD");
  config.DatabaseNew = Variable("DATABASE_NEW");
  return config;
}
