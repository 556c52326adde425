// The run on the record (--report FILE): one JSON document that says how
// the run stands. It is written when the run starts, with "state"
// "running", so that a run killed outright or lost with its machine leaves
// a report that says it did not finish, and replaced whole at every end the
// program sees: "finished" (a dry run that ran to its report too),
// "interrupted", "failed to start" or "refused" (the preflight checks).
//
// The document is built with libbson and written as relaxed extended JSON:
// counts read as plain numbers, and each _id keeps the form libbson gives
// its type ({"$oid": ...} for an ObjectId). It holds the connection string
// only masked as the log shows it, and the database names; the file is
// created readable by its owner only.
#ifndef CREDIT_MIGRATE_OPERATOR_RUN_REPORT_H_
#define CREDIT_MIGRATE_OPERATOR_RUN_REPORT_H_

#include <bson/bson.h>

#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "base/run_tally.h"
#include "base/status.h"
#include "operator/arguments.h"
#include "operator/exit_meaning.h"
#include "operator/verification_findings.h"

// What is known of the run once its configuration is read.
struct ReportSetting {
  std::string version;
  std::string commit;
  std::string driver_version;
  std::string masked_url;
  std::string database_old;
  std::string database_new;
  RunOptions options;
  int64_t started_ms = 0;  // Unix milliseconds
};

// How the run stands: "running" until it ends.
struct ReportState {
  std::string state = "running";
  int exit_status = -1;  // none while running
  RunEnd end = RunEnd::kRun;
  int64_t ended_ms = 0;
  std::string interruption;  // the interruption's log line, when interrupted
  // What start-up found missing in the configuration, and of ".env".
  std::vector<std::string> configuration_hints;
  // What a verification found, once it has compared everything; null
  // otherwise.
  const VerificationFindings* verification = nullptr;
};

// The document as JSON text with a final line feed. With a null `tally`
// the counts and failures are left empty: they are not known.
std::string ComposeRunReport(const ReportSetting& setting,
                             const ReportState& state, const RunTally* tally);

// A text as the report holds it (ValidUtf8), and an _id held as the bytes
// of {"_id": value} (store/document_id.h; null for none), appended to a
// report's document under construction.
void AppendReportText(bson_t* document, const char* key, std::string_view text);
void AppendReportId(bson_t* document, const char* key, const std::string& id);

// "2026-01-31T23:59:59.123Z".
std::string UtcIsoMilliseconds(int64_t unix_ms);

// Any bytes as valid UTF-8: each byte that is not part of a valid sequence
// is written as the text "\xHH", as JSON cannot hold it.
std::string ValidUtf8(std::string_view text);

// The report file of one run. Safe to use from two threads: a signal can
// end the run on the watching thread while the run's own thread reports.
class RunReport {
 public:
  RunReport(std::string path, ReportSetting setting)
      : path_(std::move(path)), setting_(std::move(setting)) {}

  const std::string& path() const { return path_; }

  // Writes the "running" report; the failure names the path.
  Status Start();

  // Replaces the report with the final one. Only the first end counts: the
  // process is about to exit, and a second end would be a race lost.
  void End(ReportState state, const RunTally* tally);

 private:
  const std::string path_;
  const ReportSetting setting_;
  std::mutex mutex_;
  bool ended_ = false;
};

#endif  // CREDIT_MIGRATE_OPERATOR_RUN_REPORT_H_
