#include "operator/run_closing.h"

#include <unistd.h>

#include <atomic>

#include "base/instant.h"
#include "base/interruption.h"
#include "base/log.h"
#include "operator/run_summary.h"
#include "operator/verification_report.h"
#include "startup/abort.h"

namespace {

// The hooks are plain functions: they find the closing here. The report
// is also reached from the thread that takes the signals, hence atomics.
RunClosing* current = nullptr;
std::atomic<RunReport*> signal_report{nullptr};
std::atomic<RunEnd> signal_kind{RunEnd::kRun};

double SecondsSince(int64_t started) {
  return static_cast<double>(MonotonicNanoseconds() - started) / 1e9;
}

}  // namespace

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
  auto report =
      std::make_unique<RunReport>(options_.report_path, std::move(setting));
  if (Status started = report->Start(); !started.ok()) return started;
  report_ = std::move(report);
  signal_report.store(report_.get());
  return Status::Ok();
}

void RunClosing::SetConfigurationHints(std::vector<std::string> hints) {
  hints_ = std::move(hints);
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
    log_internal::WriteLine(
        ComposeRunSummary(*tally_, exit_status, SecondsSince(started_),
                          report_ != nullptr ? report_->path() : ""));
  }
  if (summary_ && kind_ == RunEnd::kVerify && verification_ != nullptr) {
    log_internal::WriteLine(ComposeVerificationSummary(
        *verification_, *tally_, exit_status, SecondsSince(started_),
        report_ != nullptr ? report_->path() : ""));
  }
}

void RunClosing::End(int exit_status, RunEnd end) {
  CloseTerminal(exit_status);
  if (report_ != nullptr) {
    ReportState state;
    state.state = end == RunEnd::kRefused ? "refused" : "finished";
    state.exit_status = exit_status;
    state.end = end;
    if (end == RunEnd::kVerify) state.verification = verification_;
    report_->End(std::move(state), tally_);
  }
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
  ReportState state;
  state.state = "failed to start";
  state.exit_status = 2;
  state.end = RunEnd::kNotStarted;
  state.configuration_hints = closing->hints_;
  closing->report_->End(std::move(state), closing->tally_);
}

void RunClosing::AfterInterruption(int exit_status, const std::string& line,
                                   const RunTally* tally) {
  ReportState state;
  state.state = "interrupted";
  state.exit_status = exit_status;
  state.interruption = JoinLogOperands(line);
  if (tally == nullptr) {
    // The watching thread: only the report, without the counts, which the
    // run's own thread may be changing.
    state.end = signal_kind.load();
    if (RunReport* report = signal_report.load(); report != nullptr) {
      report->End(std::move(state), nullptr);
    }
    return;
  }
  RunClosing* closing = current;
  if (closing == nullptr) return;
  closing->CloseTerminal(exit_status);
  state.end = closing->kind_;
  if (closing->report_ != nullptr) {
    closing->report_->End(std::move(state), tally);
  }
}
