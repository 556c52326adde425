// Database and collection handles. A handle is only a name on the one
// client; opening one sends nothing and cannot fail. Commands go out with the
// database name exactly as given, so a name the server refuses shows up as
// logged failures rather than as a silent read or write of another database.
#ifndef CREDIT_MIGRATE_STORE_DATABASE_H_
#define CREDIT_MIGRATE_STORE_DATABASE_H_

#include <string>

class Client;

struct Database {
  Client* client;
  std::string name;
};

struct Collection {
  const Database* database;
  std::string name;
};

inline Collection OpenCollection(const Database* database, std::string name) {
  return Collection{database, std::move(name)};
}

// The source and the target database of the run, set once by main after the
// ping has succeeded and never changed afterwards.
extern const Database* OldDatabase;
extern const Database* NewDatabase;

#endif  // CREDIT_MIGRATE_STORE_DATABASE_H_
