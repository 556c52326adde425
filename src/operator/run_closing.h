// How a run ends for the operator, whichever way it ends: the status line
// taken off; on a terminal, the closing summary after the migrations
// (finished, or interrupted with the figures up to that point); when the
// configuration is incomplete, what is missing, after the abort's report;
// and the final run report when one is asked for. It hooks itself into the
// fatal start-up path and the interruption path, so that the ends those take
// are told too. One per process.
#ifndef CREDIT_MIGRATE_OPERATOR_RUN_CLOSING_H_
#define CREDIT_MIGRATE_OPERATOR_RUN_CLOSING_H_

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "base/interruption.h"
#include "base/run_tally.h"
#include "base/status.h"
#include "operator/arguments.h"
#include "operator/exit_meaning.h"
#include "operator/resume_findings.h"
#include "operator/run_report.h"
#include "operator/status_line.h"
#include "operator/verification_findings.h"

// How the end came: the run's own (End), the fatal start-up path, or an
// interruption.
enum class ClosingPath { kEnd, kAbort, kInterruption };

// The final report's state, exit status and kind of end.
ReportState FinalReportState(ClosingPath path, int exit_status, RunEnd kind);

// How long a signal's end waits for its report: inside the bound of a
// second signal's end, so that a report not written is still logged.
inline constexpr int kSignalReportTimeoutMs = kAtOnceBound.count() * 4 / 5;

class RunClosing {
 public:
  // `started` is the run's start in monotonic nanoseconds. With a report
  // path the tally keeps every failure.
  RunClosing(const RunOptions& options, RunTally* tally, int64_t started);
  RunClosing(const RunClosing&) = delete;
  RunClosing& operator=(const RunClosing&) = delete;

  // Writes the "running" report, when one is asked for, and has it follow
  // the tally; the failure names the path. Call once the configuration is
  // known, before connecting. The process's ID and host are added here.
  Status StartReport(ReportSetting setting);

  // Told after the abort's report and in the run report if start-up fails.
  void SetConfigurationHints(std::vector<std::string> hints);

  // What the verification found, for its summary and its report; it must
  // outlive the closing's End.
  void SetVerification(const VerificationFindings* findings) {
    verification_ = findings;
  }
  // The same for a resume, once it has compared; its section is in every
  // final report from then on that the run's own thread writes.
  void SetResume(const ResumeFindings* findings);

  // From now on an interruption at a check point ends the run as `kind`.
  void Begin(RunEnd kind);

  // The status line, taken off at the end; null when not on a terminal
  // or on one that cannot draw it. The summary shows on any terminal.
  void ShowStatusLine(std::unique_ptr<StatusLine> status_line);

  // Ends the run: the final report, the status line off, the summary
  // after a run's migrations; then exits with `exit_status`. When the
  // final report could not be written a log line says so, and a run exits
  // with at least 1; a dry run and a verification keep their verdict's.
  [[noreturn]] void End(int exit_status, RunEnd end);

 private:
  static void AfterAbort(const std::string& message);
  static int AfterInterruption(int exit_status, const std::string& line,
                               const RunTally* tally);
  void CloseTerminal(int exit_status);
  // Writes the final report, if any; false, logged, when it failed.
  bool WriteFinalReport(ReportState state, const RunTally* tally);
  // The exit status of a final report that another end wrote first (a
  // second signal's, while this thread was coming to write its own), or
  // -1: the process then ends as that report says.
  int EndOnRecordElsewhere(int exit_status) const;

  const RunOptions options_;
  RunTally* const tally_;
  const int64_t started_;
  std::unique_ptr<RunReport> report_;
  std::vector<std::string> hints_;
  std::unique_ptr<StatusLine> status_line_;
  const VerificationFindings* verification_ = nullptr;
  const ResumeFindings* resume_ = nullptr;
  bool summary_ = false;
  bool report_written_ = true;
  RunEnd kind_ = RunEnd::kRun;
};

#endif  // CREDIT_MIGRATE_OPERATOR_RUN_CLOSING_H_
