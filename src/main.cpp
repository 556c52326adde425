// credit-migrate: reads its configuration, connects to the deployment,
// proves the connection with a ping, and runs the key migration and then the
// order migration. Exit status 0 when everything went through, 1 when the
// migrations ran but something failed, 2 when it could not start.
#include <mongoc/mongoc.h>
#include <unistd.h>

#include <memory>

#include "base/log.h"
#include "migrate/batched_writer.h"
#include "migrate/keys.h"
#include "migrate/orders.h"
#include "migrate/record_writer.h"
#include "startup/abort.h"
#include "startup/arguments.h"
#include "startup/client.h"
#include "startup/config.h"
#include "startup/connection_string.h"
#include "startup/env_file.h"
#include "store/database.h"

int main(int argc, char** argv) {
  // Before anything touches the driver: its own log lines would reach
  // standard output and standard error, and may quote the connection string.
  mongoc_log_set_handler(nullptr, nullptr);
  ReleaseDriverCounterName();
  int exit_status = 0;
  std::optional<RunOptions> options = ParseArguments(argc, argv, &exit_status);
  if (!options) return exit_status;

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

  RunTally tally;
  std::unique_ptr<RecordWriter> writer;
  if (options->batch_size > 1) {
    writer = std::make_unique<BatchedWriter>(&tally, options->batch_size);
  } else {
    writer = std::make_unique<SingleInsertWriter>(&tally);
  }
  bool keys_clean = MigrateKeys(*writer);
  bool orders_clean = MigrateOrders(*writer);
  // _exit: the driver's monitoring threads are still running, and must not
  // race with library teardown at exit.
  _exit(keys_clean && orders_clean && writer->clean() ? 0 : 1);
}
