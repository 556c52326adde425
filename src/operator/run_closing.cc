#include "operator/run_closing.h"

#include <limits.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>

#include "base/instant.h"
#include "base/interruption.h"
#include "base/log.h"
#include "config/abort.h"
#include "operator/resume_report.h"
#include "operator/run_summary.h"
#include "operator/verification_report.h"

namespace {

// The hooks are plain functions: they find the closing here. The report
// is also reached from the thread that takes the signals, hence atomics.
RunClosing* current = nullptr;
std::atomic<RunReport*> signal_report{nullptr};
std::atomic<RunEnd> signal_kind{RunEnd::kRun};

double SecondsSince(int64_t started) {
  return static_cast<double>(MonotonicNanoseconds() - started) / 1e9;
}

std::string HostName() {
  char name[HOST_NAME_MAX + 1] = {};
  if (gethostname(name, sizeof name - 1) != 0) return "";
  return name;
}

}  // namespace

ReportState FinalReportState(ClosingPath path, int exit_status, RunEnd kind) {
  ReportState state;
  state.exit_status = exit_status;
  state.end = kind;
  switch (path) {
    case ClosingPath::kInterruption:
      state.state = "interrupted";
      break;
    case ClosingPath::kAbort:
      state.state = "failed to start";
      state.end = RunEnd::kNotStarted;
      break;
    case ClosingPath::kEnd:
      switch (kind) {
        case RunEnd::kRefused:
        case RunEnd::kResumeRefused:
          state.state = "refused";
          break;
        case RunEnd::kNotStarted:
          state.state = "failed to start";
          break;
        case RunEnd::kDeploymentLost:
          state.state = "deployment lost";
          break;
        case RunEnd::kRun:
        case RunEnd::kDryRun:
        case RunEnd::kVerify:
        case RunEnd::kResume:
          state.state = "finished";
          break;
      }
      break;
  }
  return state;
}

RunClosing::RunClosing(const RunOptions& options, RunTally* tally,
                       int64_t started)
    : options_(options), tally_(tally), started_(started) {
  if (!options_.report_path.empty()) tally_->KeepFailures();
  current = this;
  SetAbortEpilogue(&RunClosing::AfterAbort);
  SetInterruptionEpilogue(&RunClosing::AfterInterruption);
}

Status RunClosing::StartReport(ReportSetting setting) {
  if (options_.report_path.empty()) return Status::Ok();
  setting.process_id = getpid();
  setting.host = HostName();
  std::unique_ptr<RunReport> report;
  if (Status started =
          RunReport::Start(options_.report_path, std::move(setting), &report);
      !started.ok()) {
    return started;
  }
  report_ = std::move(report);
  report_->Follow(tally_);
  signal_report.store(report_.get());
  return Status::Ok();
}

void RunClosing::SetConfigurationHints(std::vector<std::string> hints) {
  hints_ = std::move(hints);
}

void RunClosing::SetResume(const ResumeFindings* findings) {
  resume_ = findings;
}

void RunClosing::Begin(RunEnd kind) {
  kind_ = kind;
  signal_kind.store(kind);
}

void RunClosing::ShowStatusLine(std::unique_ptr<StatusLine> status_line) {
  status_line_ = std::move(status_line);
  // A terminal that cannot take the status line (TERM=dumb) still gets
  // the summary.
  summary_ = StandardErrorIsTerminal();
}

void RunClosing::CloseTerminal(int exit_status) {
  status_line_.reset();
  if (summary_ && kind_ == RunEnd::kRun) {
    log_internal::WriteLine(ComposeRunSummary(
        *tally_, exit_status, SecondsSince(started_),
        report_ != nullptr && report_written_ ? report_->path() : ""));
  }
  if (summary_ && kind_ == RunEnd::kResume && resume_ != nullptr) {
    log_internal::WriteLine(ComposeResumeSummary(
        *resume_, *tally_, exit_status, SecondsSince(started_),
        report_ != nullptr && report_written_ ? report_->path() : ""));
  }
  if (summary_ && kind_ == RunEnd::kVerify && verification_ != nullptr) {
    log_internal::WriteLine(ComposeVerificationSummary(
        *verification_, *tally_, exit_status, SecondsSince(started_),
        report_ != nullptr && report_written_ ? report_->path() : ""));
  }
}

bool RunClosing::WriteFinalReport(ReportState state, const RunTally* tally) {
  if (report_ == nullptr) return true;
  Status written = report_->End(std::move(state), tally);
  if (!written.ok()) {
    report_written_ = false;
    Log(written.message());
  }
  return written.ok();
}

int RunClosing::EndOnRecordElsewhere(int exit_status) const {
  if (report_ == nullptr) return -1;
  const int recorded = report_->RecordedExitStatus();
  return recorded >= 0 && recorded != exit_status ? recorded : -1;
}

void RunClosing::End(int exit_status, RunEnd end) {
  // A signal that ended the run first tells the end alone.
  if (!TakeRunEnd()) AwaitSignalsEnd();
  ReportState state = FinalReportState(ClosingPath::kEnd, exit_status, end);
  if (end == RunEnd::kVerify) state.verification = verification_;
  state.resume = resume_;
  // A run's record is its report; a dry run's or a verification's status
  // is its verdict, which an unwritten report (logged) does not change.
  const bool verdict = end == RunEnd::kDryRun || end == RunEnd::kVerify;
  if (!WriteFinalReport(std::move(state), tally_) && !verdict) {
    exit_status = std::max(exit_status, 1);
  }
  // The second signal's end tells the rest: its line is the last.
  if (const int recorded = EndOnRecordElsewhere(exit_status); recorded >= 0) {
    _exit(recorded);
  }
  // One that could not start has nothing to sum up.
  if (end == RunEnd::kNotStarted) kind_ = end;
  CloseTerminal(exit_status);
  // _exit: the driver's monitoring threads are still running, and must not
  // race with library teardown at exit.
  _exit(exit_status);
}

void RunClosing::AfterAbort(const std::string& message) {
  RunClosing* closing = current;
  if (closing == nullptr) return;
  // The abort's report ends on its empty line; what is missing follows it,
  // in every log, not only on a terminal.
  if (!closing->hints_.empty()) {
    std::string text = "The configuration is incomplete:\n";
    for (const std::string& hint : closing->hints_) {
      text += "  ";
      AppendEscaped(&text, hint);
      text += "\n";
    }
    log_internal::WriteLine(text);
  }
  if (closing->report_ == nullptr) return;
  FailureRecord failure;
  failure.line = JoinLogOperands(message);
  closing->tally_->NoteFailure(std::move(failure));
  ReportState state =
      FinalReportState(ClosingPath::kAbort, 2, RunEnd::kNotStarted);
  state.configuration_hints = closing->hints_;
  closing->WriteFinalReport(std::move(state), closing->tally_);
}

int RunClosing::AfterInterruption(int exit_status, const std::string& line,
                                  const RunTally* tally) {
  if (tally == nullptr) {
    // The watching thread: only the report, with the counts of the run's
    // last change, as its own thread may be changing them, and bounded.
    ReportState state = FinalReportState(ClosingPath::kInterruption,
                                         exit_status, signal_kind.load());
    state.interruption = JoinLogOperands(line);
    if (RunReport* report = signal_report.load(); report != nullptr) {
      Status written =
          report->EndElsewhere(std::move(state), kSignalReportTimeoutMs);
      if (!written.ok()) {
        Log(written.message());
      }
      // The run's own final report came first: the process ends as it
      // says.
      if (const int recorded = report->RecordedExitStatus(); recorded >= 0) {
        return recorded;
      }
    }
    return exit_status;
  }
  RunClosing* closing = current;
  if (closing == nullptr) return exit_status;
  ReportState state =
      FinalReportState(ClosingPath::kInterruption, exit_status, closing->kind_);
  state.interruption = JoinLogOperands(line);
  state.resume = closing->resume_;
  closing->WriteFinalReport(std::move(state), tally);
  // The second signal's end tells the rest: its line is the last.
  if (const int recorded = closing->EndOnRecordElsewhere(exit_status);
      recorded >= 0) {
    return recorded;
  }
  closing->CloseTerminal(exit_status);
  return exit_status;
}
