#include "migrate/dry_run.h"

#include "migrate/dry_run_writer.h"
#include "migrate/keys.h"
#include "migrate/orders.h"
#include "migrate/target_checks.h"
#include "migrate/unique_index_forecast.h"
#include "operator/dry_run_report.h"

int RunDryRun(RunTally* tally) {
  // Taken first: what a run would meet is the state before it starts.
  TargetFindings findings = CheckDatabases();
  UniqueIndexForecast forecast;
  forecast.Prepare();
  // Its failures name the old documents.
  if (forecast.models_any()) tally->KeepFailures();

  DryRunWriter writer(tally, forecast);
  MigrateKeys(writer);
  MigrateOrders(writer);

  DryRunReport report =
      ComposeDryRunReport(*tally, findings, forecast.result());
  LogReportLines(report, tally);
  return report.failed_checks == 0 ? 0 : 1;
}
