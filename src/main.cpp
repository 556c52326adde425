// credit-migrate: reads its configuration, connects to the deployment,
// proves the connection with a ping, and runs the key migration and then the
// order migration. Exit status 0 when everything went through, 1 when the
// migrations ran but something failed, 3 when they did not cover the whole
// old database (a read failed, or the deployment was lost and the run
// stopped there), 2 when it could not start, and 128 +
// the signal number when SIGINT, SIGTERM or SIGHUP interrupted it. With
// --dry-run it checks the databases, runs both migrations writing nothing
// and reports; 1 then means a check failed. With --preflight a run makes
// the dry run's checks of the databases first, and exits with status 2,
// having written nothing, when one fails. With --report FILE the run is on
// the record in FILE from its start to its end. With --verify it writes
// nothing and compares the new database with what the old one implies:
// 0 exact, 1 when anything differs, 3 when a read failed. With --resume it
// makes that comparison and inserts exactly what is missing: 0 when
// nothing is missing any more, 1 when an insert failed, 2 when it refused
// (documents the old database does not imply, or another run writing), 3
// when a read failed or the deployment was lost.
#include <mongoc/mongoc.h>
#include <unistd.h>

#include <climits>
#include <memory>
#include <string>

#include "base/instant.h"
#include "base/interruption.h"
#include "base/log.h"
#include "config/abort.h"
#include "config/config.h"
#include "config/config_hints.h"
#include "config/connection_string.h"
#include "config/env_file.h"
#include "config/standard_streams.h"
#include "connection/client.h"
#include "migrate/batched_writer.h"
#include "migrate/dry_run.h"
#include "migrate/keys.h"
#include "migrate/lost_deployment_stop.h"
#include "migrate/old_database_check.h"
#include "migrate/orders.h"
#include "migrate/record_writer.h"
#include "migrate/target_checks.h"
#include "operator/arguments.h"
#include "operator/run_closing.h"
#include "operator/run_report.h"
#include "operator/status_line.h"
#include "operator/version.h"
#include "resume/resume.h"
#include "store/database.h"
#include "verify/verification.h"

namespace {

// One insert per record unless batches were asked for.
std::unique_ptr<RecordWriter> WriterFor(const RunOptions& options,
                                        RunTally* tally) {
  if (options.batch_size > 1) {
    return std::make_unique<BatchedWriter>(tally, options.batch_size);
  }
  return std::make_unique<SingleInsertWriter>(tally);
}

// From here a signal lets the operation in flight finish, and the log says
// where the writes stopped; a lost deployment stops them where it is found
// so.
void StopWritesAtCheckPoints(RunClosing* closing) {
  DeferInterruptionToCheckPoints();
  StopRunWhenDeploymentLost([closing] {
    closing->End(kIncompleteRunStatus, RunEnd::kDeploymentLost);
  });
}

// Where ".env" was looked for, as the operator is told it.
std::string WorkingDirectory() {
  char buffer[PATH_MAX];
  if (getcwd(buffer, sizeof buffer) == nullptr) {
    return "the working directory";
  }
  return buffer;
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
  const int64_t started_ms = NowInstant().UnixMillis();
  ReleaseDriverCounterName();
  int exit_status = 0;
  std::optional<RunOptions> options = ParseArguments(argc, argv, &exit_status);
  if (!options) return exit_status;

  RunTally tally;
  // Every end from here on goes through it: summary, hints and report.
  RunClosing closing(*options, &tally, started);

  const EnvFileOutcome env_file = LoadEnvFile(".env");
  const Config config = ReadConfig();
  const std::string masked_url = MaskConnectionString(config.MongoURL);
  Log("MONGO_URL:", masked_url);
  Log("DATABASE_OLD:", config.DatabaseOld);
  Log("DATABASE_NEW:", config.DatabaseNew);
  const VersionParts version = CurrentVersion();
  Status report = closing.StartReport(ReportSetting{
      version.version, version.commit, version.driver_version, masked_url,
      config.DatabaseOld, config.DatabaseNew, *options, started_ms});
  if (!report.ok()) Abort(report.message());
  if (!config.Complete()) {
    closing.SetConfigurationHints(
        ConfigurationHints(config, env_file, WorkingDirectory()));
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

  // Only on a terminal: progress while it runs, a summary at the end.
  closing.ShowStatusLine(StatusLineOnStandardError(&tally));
  if (options->dry_run) {
    // The dry run makes the preflight's checks itself, and reports them.
    closing.Begin(RunEnd::kDryRun);
    closing.End(RunDryRun(&tally), RunEnd::kDryRun);
  }
  // A run or a verification against an old database that holds neither
  // old collection stops before anything is written, as one that cannot
  // start.
  StopWhenOldDatabaseMissing(
      [&closing] { closing.End(2, RunEnd::kNotStarted); });
  if (options->verify) {
    // Nothing is written: a signal ends the verification at once.
    VerificationFindings findings;
    closing.SetVerification(&findings);
    closing.Begin(RunEnd::kVerify);
    closing.End(RunVerification(&tally, &findings), RunEnd::kVerify);
  }
  if (options->resume) {
    // Until it writes, a signal ends the resume at once.
    ResumeFindings findings;
    Resume resume(&tally, &findings);
    closing.Begin(RunEnd::kResume);
    int refused = 0;
    RunEnd end = RunEnd::kResume;
    const bool go_on = resume.Compare(&refused, &end);
    closing.SetResume(&findings);
    if (!go_on) closing.End(refused, end);
    // As a run's: batches written while the next documents are read.
    if (options->batch_size > 1) client->AllowReadLane();
    std::unique_ptr<RecordWriter> writer = WriterFor(*options, &tally);
    StopWritesAtCheckPoints(&closing);
    closing.End(resume.InsertMissing(*writer), RunEnd::kResume);
  }
  if (options->preflight && !PassPreflight(&tally)) {
    closing.End(2, RunEnd::kRefused);
  }

  // Batches are written while the next documents are read, on a connection
  // of their own (migrate/streamed_migration.h).
  if (options->batch_size > 1) client->AllowReadLane();
  std::unique_ptr<RecordWriter> writer = WriterFor(*options, &tally);
  closing.Begin(RunEnd::kRun);
  StopWritesAtCheckPoints(&closing);
  bool keys_clean = MigrateKeys(*writer);
  bool orders_clean = MigrateOrders(*writer);
  closing.End(
      FinishedRunStatus(tally, keys_clean && orders_clean && writer->clean()),
      RunEnd::kRun);
}
