// The run on the record (--report FILE): one JSON document that says how
// the run stands. It is written when the run starts, with "state"
// "running", so that a run killed outright or lost with its machine leaves
// a report that says it did not finish; while the run goes on it is
// replaced at most every 2 seconds with the phase and the counts so far,
// when they changed, also when the run then waits (a stalled server, a
// long insert); and it is replaced at every end the program sees:
// "finished" (a dry run that ran to its report too), "interrupted",
// "failed to start" or "refused" (the preflight checks). The failures are
// listed at the end only. It names the process and its host, so that the
// operator knows what to signal. The file's own rules are those of
// operator/report_file.h: a path that names anything already is refused.
//
// The document is built with libbson and written as relaxed extended JSON:
// counts read as plain numbers, and each _id keeps the form libbson gives
// its type ({"$oid": ...} for an ObjectId), every text in it valid UTF-8
// (odd bytes as "\xHH", as the log shows them) and nested at most
// kMaxIdDepth levels, so the file is always JSON. It holds the connection
// string only masked as the log shows it, and the database names; the file
// is created readable by its owner only.
#ifndef CREDIT_MIGRATE_OPERATOR_RUN_REPORT_H_
#define CREDIT_MIGRATE_OPERATOR_RUN_REPORT_H_

#include <bson/bson.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/run_tally.h"
#include "base/status.h"
#include "operator/arguments.h"
#include "operator/exit_meaning.h"
#include "operator/report_file.h"
#include "operator/resume_findings.h"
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
  int64_t process_id = 0;  // filled in by RunClosing
  std::string host = {};   // filled in by RunClosing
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
  // What a resume found and did; null otherwise.
  const ResumeFindings* resume = nullptr;
};

// An _id nested deeper than this is shown as kTooDeepId.
inline constexpr int kMaxIdDepth = 100;
inline constexpr char kTooDeepId[] = "(nested deeper than 100 levels)";

// The document as JSON text with a final line feed. With a null `tally`
// the counts and failures are left empty: they are not known. The
// failures are listed once the run has ended, from a tally that keeps
// them; else the list is null.
std::string ComposeRunReport(const ReportSetting& setting,
                             const ReportState& state, const RunTally* tally);

// A text as the report holds it (ValidUtf8), and an _id held as the bytes
// of {"_id": value} (store/document_id.h; null for none), appended to a
// report's document under construction.
void AppendReportText(bson_t* document, const char* key, std::string_view text);
// The text, or null when it is not `present`.
void AppendReportTextOrNull(bson_t* document, const char* key,
                            std::string_view text, bool present);
void AppendReportCount(bson_t* document, const char* key, size_t count);
void AppendReportId(bson_t* document, const char* key, const std::string& id);

// "2026-01-31T23:59:59.123Z".
std::string UtcIsoMilliseconds(int64_t unix_ms);

// Any bytes as valid UTF-8: each byte that is not part of a valid sequence
// is written as the text "\xHH", as JSON cannot hold it.
std::string ValidUtf8(std::string_view text);

// The report file of one run. Safe to use from two threads: a signal can
// end the run on the watching thread while the run's own thread reports.
class RunReport final : public TallyListener {
 public:
  // Claims the path and writes the "running" report; the failure names
  // the path. `clock` gives the monotonic nanoseconds that pace the
  // replacements: when null the system's, and the replacing thread runs;
  // a test's own, and there is no thread: the test calls ReplaceIfDue.
  static Status Start(const std::string& path, ReportSetting setting,
                      std::unique_ptr<RunReport>* report,
                      int64_t (*clock)() = nullptr);
  ~RunReport();

  const std::string& path() const { return file_->path(); }

  // From now on the report follows `tally`: at its changes, which come on
  // the run's own thread, the counts are kept, and one thread of the
  // report's own replaces the file with them at the pace of ReplacePace.
  // That thread is the only writer while the run goes on, so the run's
  // thread never waits for the disk, and a run stuck in a wait still has
  // its last changes on the record within about kInterval. The ends stop
  // it before they write.
  void Follow(RunTally* tally);
  void TallyChanged() override;

  // One look of the replacing thread: when a change waits and the
  // interval has passed, the report is replaced with the counts kept.
  void ReplaceIfDue();

  // Replaces the report with the final one, on the run's own thread (with
  // its tally, or null when there are no counts yet). Only the first end
  // counts: the process is about to exit, and a second end would be a race
  // lost. The failure names the path and the reason.
  Status End(ReportState state, const RunTally* tally);

  // The same from another thread, while the run's own thread may be
  // anywhere: with the counts of the run's last change (none if there was
  // none), and given up after `timeout_ms`, as the process must end. An
  // end under way (on the run's thread, or a replace of the running
  // report) is waited for within that time, so that the process does not
  // end in the middle of a write.
  Status EndElsewhere(ReportState state, int timeout_ms);

  // The exit status the final report on file records, or -1 while there
  // is none: the process must end with it, whichever end wrote it.
  int RecordedExitStatus() const { return recorded_exit_status_.load(); }

 private:
  RunReport(std::unique_ptr<ReportFile> file, ReportSetting setting,
            int64_t (*clock)(), int64_t started);
  Status EndLocked(ReportState state, const RunTally* tally);
  void ReplaceWhileRunning();
  void StopReplacing();

  const std::unique_ptr<ReportFile> file_;
  const ReportSetting setting_;
  int64_t (*const clock_)();
  std::mutex file_mutex_;  // over the file and ended_'s setting
  std::mutex mutex_;       // over all below
  std::condition_variable wake_;
  std::atomic<bool> ended_{false};
  std::atomic<int> recorded_exit_status_{-1};
  bool stop_replacing_ = false;
  bool replace_on_thread_ = true;
  std::thread replacer_;
  RunTally* followed_ = nullptr;
  RunTally counts_;  // the followed tally's figures at its last change
  bool counted_ = false;
  ReplacePace pace_;
};

#endif  // CREDIT_MIGRATE_OPERATOR_RUN_REPORT_H_
