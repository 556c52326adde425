// The whole configuration: three environment variables, read once each. A
// variable that is not set reads as the empty string.
#ifndef CREDIT_MIGRATE_CONFIG_CONFIG_H_
#define CREDIT_MIGRATE_CONFIG_CONFIG_H_

#include <string>

struct Config {
  std::string MongoURL;
  std::string DatabaseOld;
  std::string DatabaseNew;

  bool Complete() const {
    return !MongoURL.empty() && !DatabaseOld.empty() && !DatabaseNew.empty();
  }
};

// Reads MONGO_URL, DATABASE_OLD and DATABASE_NEW, in this order.
Config ReadConfig();

#endif  // CREDIT_MIGRATE_CONFIG_CONFIG_H_
