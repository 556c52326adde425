// credit-migrate: reads its configuration, connects to the deployment,
// proves the connection with a ping, and runs the key migration and then the
// order migration. Exit status 0 when everything went through, 1 when the
// migrations ran but something failed, 2 when it could not start.
#include <mongoc/mongoc.h>
#include <unistd.h>

#include "base/log.h"
#include "migrate/keys.h"
#include "migrate/orders.h"
#include "startup/abort.h"
#include "startup/client.h"
#include "startup/config.h"
#include "startup/connection_string.h"
#include "startup/env_file.h"
#include "startup/standard_streams.h"
#include "startup/usage.h"
#include "store/database.h"

int main(int argc, char** argv) {
  GuardStandardStreams();
  // Before anything touches the driver: its own log lines would reach
  // standard output and standard error, and may quote the connection string.
  mongoc_log_set_handler(nullptr, nullptr);
  ReleaseDriverCounterName();
  if (argc > 1) return HandleArguments(argc, argv);

  LoadEnvFile(".env");
  const Config config = ReadConfig();
  Log("MONGO_URL:", MaskConnectionString(config.MongoURL));
  Log("DATABASE_OLD:", config.DatabaseOld);
  Log("DATABASE_NEW:", config.DatabaseNew);
  if (!config.Complete()) {
    Abort("MONGO_URL, DATABASE_OLD and DATABASE_NEW must be set");
  }

  mongoc_init();
  Status status = Status::Ok();
  Client* client = Client::Connect(config.MongoURL, &status);
  if (client == nullptr) Abort(status.message());
  if (Status ping = client->Ping(); !ping.ok()) Abort(ping.message());

  // Both handles live until the process ends; the client is never closed.
  OldDatabase = new Database{client, config.DatabaseOld};
  NewDatabase = new Database{client, config.DatabaseNew};

  bool keys_clean = MigrateKeys();
  bool orders_clean = MigrateOrders();
  // _exit: the driver's monitoring threads are still running, and must not
  // race with library teardown at exit.
  _exit(keys_clean && orders_clean ? 0 : 1);
}
