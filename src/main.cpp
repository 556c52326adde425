// credit-migrate: reads its configuration, connects to the deployment,
// proves the connection with a ping, and runs the key migration and then the
// order migration. Exit status 0 when everything went through, 1 when the
// migrations ran but something failed, 2 when it could not start, and 128 +
// the signal number when SIGINT, SIGTERM or SIGHUP interrupted it. With
// --dry-run it checks the databases, runs both migrations writing nothing
// and reports; 1 then means a check failed.
#include <mongoc/mongoc.h>
#include <unistd.h>

#include <memory>

#include "base/interruption.h"
#include "base/log.h"
#include "migrate/batched_writer.h"
#include "migrate/dry_run.h"
#include "migrate/keys.h"
#include "migrate/orders.h"
#include "migrate/record_writer.h"
#include "operator/arguments.h"
#include "operator/run_summary.h"
#include "operator/status_line.h"
#include "startup/abort.h"
#include "startup/client.h"
#include "startup/config.h"
#include "startup/connection_string.h"
#include "startup/env_file.h"
#include "startup/standard_streams.h"
#include "store/database.h"

namespace {

// One insert per record unless batches were asked for.
std::unique_ptr<RecordWriter> WriterFor(const RunOptions& options,
                                        RunTally* tally) {
  if (options.batch_size > 1) {
    return std::make_unique<BatchedWriter>(tally, options.batch_size);
  }
  return std::make_unique<SingleInsertWriter>(tally);
}

}  // namespace

int main(int argc, char** argv) {
  GuardStandardStreams();
  // Before the driver starts any thread, so that all of them block signals.
  StartInterruptionWatch();
  // Before anything touches the driver: its own log lines would reach
  // standard output and standard error, and may quote the connection string.
  mongoc_log_set_handler(nullptr, nullptr);
  const int64_t started = MonotonicNanoseconds();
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
  // Only on a terminal: progress while it runs, a summary at the end.
  const bool on_terminal = StandardErrorIsTerminal();
  std::unique_ptr<StatusLine> status_line = StatusLineOnStandardError(&tally);
  // _exit: the driver's monitoring threads are still running, and must not
  // race with library teardown at exit.
  if (options->dry_run) {
    int dry_run_status = RunDryRun(&tally);
    status_line.reset();
    _exit(dry_run_status);
  }

  std::unique_ptr<RecordWriter> writer = WriterFor(*options, &tally);
  // From here a signal lets the operation in flight finish, and the log
  // says where the run stopped.
  DeferInterruptionToCheckPoints();
  bool keys_clean = MigrateKeys(*writer);
  bool orders_clean = MigrateOrders(*writer);
  const int run_status = keys_clean && orders_clean && writer->clean() ? 0 : 1;
  if (on_terminal) {
    status_line.reset();
    double elapsed = (MonotonicNanoseconds() - started) / 1e9;
    log_internal::WriteLine(ComposeRunSummary(tally, run_status, elapsed));
  }
  _exit(run_status);
}
