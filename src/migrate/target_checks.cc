#include "migrate/target_checks.h"

#include <algorithm>

#include "base/log.h"
#include "store/collection_census.h"
#include "store/database.h"

TargetFindings CheckOldDatabase() {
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

  return findings;
}

TargetFindings CheckDatabases() {
  TargetFindings findings = CheckOldDatabase();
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

void LogReportLines(const DryRunReport& report, RunTally* tally) {
  // One operand each, so that names and server texts in them are escaped
  // like any other operand.
  for (const std::string& line : report.lines) Log(line);
  for (const FailureRecord& failure : report.foreseen) {
    tally->NoteFailure(failure);
  }
  for (const std::string& line : report.failed_lines) {
    FailureRecord failure;
    failure.line = JoinLogOperands(line);
    tally->NoteFailure(std::move(failure));
  }
}

bool PassPreflight(RunTally* tally) {
  DryRunReport report = ComposePreflightReport(CheckDatabases());
  LogReportLines(report, tally);
  return report.failed_checks == 0;
}

bool PassResumeChecks(RunTally* tally) {
  DryRunReport report = ComposeResumeChecks(CheckOldDatabase());
  LogReportLines(report, tally);
  return report.failed_checks == 0;
}
