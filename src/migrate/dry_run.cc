#include "migrate/dry_run.h"

#include <algorithm>

#include "base/log.h"
#include "migrate/dry_run_writer.h"
#include "migrate/keys.h"
#include "migrate/orders.h"
#include "operator/dry_run_report.h"
#include "store/collection_census.h"
#include "store/database.h"

namespace {

TargetFindings CheckDatabases() {
  TargetFindings findings;
  findings.old_database = OldDatabase->name;
  findings.new_database = NewDatabase->name;

  std::vector<std::string> present;
  Status listed = ExistingCollections(*OldDatabase, kOldCollections, &present);
  if (!listed.ok()) {
    findings.list_failure = listed.message();
  } else {
    for (const std::string& name : kOldCollections) {
      if (std::find(present.begin(), present.end(), name) == present.end()) {
        findings.missing_old.push_back(name);
      }
    }
  }

  for (const std::string& name : kNewCollections) {
    TargetFindings::TargetCount target;
    target.collection = name;
    Status counted =
        CountDocuments(OpenCollection(NewDatabase, name), &target.documents);
    if (!counted.ok()) target.failure = counted.message();
    findings.targets.push_back(std::move(target));
  }
  return findings;
}

}  // namespace

int RunDryRun(RunTally* tally) {
  // Taken first: what a run would meet is the state before it starts.
  TargetFindings findings = CheckDatabases();

  DryRunWriter writer(tally);
  MigrateKeys(writer);
  MigrateOrders(writer);

  DryRunReport report = ComposeDryRunReport(*tally, findings);
  // One operand each, so that names and server texts in them are escaped
  // like any other operand.
  for (const std::string& line : report.lines) Log(line);
  return report.failed_checks == 0 ? 0 : 1;
}
