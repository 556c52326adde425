// On a terminal, one status line under the log: the phase, the documents
// done out of the total when it is known, the rate and the time left, e.g.
// "migrating orders 1200/5000 (24%), 812/s, about 4.6s left". When nothing
// has completed for kStallAfter, it says how long it has waited instead of
// a rate and a time left that no longer hold; once a first signal has asked
// the run to stop, it says so first. It is redrawn on a change of phase and
// otherwise at most every kRedrawInterval, and, for the wait and the stop,
// by a thread of its own every kTick; kept shorter than the terminal is
// wide so that it never wraps, and taken off before every log line (held
// back until the line is written) and at the end, so the scroll-back holds
// only the log. Only ASCII of the program's own goes into it, never stored
// data.
#ifndef CREDIT_MIGRATE_OPERATOR_STATUS_LINE_H_
#define CREDIT_MIGRATE_OPERATOR_STATUS_LINE_H_

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

#include "base/run_tally.h"

// What the line tells at one moment.
struct StatusLineView {
  std::string_view phase;
  size_t done = 0;
  size_t total = 0;    // 0: not known
  double seconds = 0;  // since the phase began
  double waited = 0;   // since the last document completed, or the phase began
  bool stopping = false;  // a first signal asked the run to stop
};

// Nothing completed for this long is a wait worth telling, in seconds.
constexpr double kStallAfter = 5;
constexpr std::string_view kStoppingText =
    "stopping after the operation in flight; Ctrl-C again to stop at once";

// The line's text: at most `columns` - 1 bytes (80 columns when 0, unknown).
std::string ComposeStatusLine(const StatusLineView& view, size_t columns);

class StatusLine final : public TallyListener {
 public:
  // Where the line is drawn.
  class Terminal {
   public:
    virtual void Write(std::string_view bytes) = 0;
    // The width in columns, 0 when not known.
    virtual size_t Columns() = 0;

   protected:
    ~Terminal() = default;
  };
  // Monotonic nanoseconds.
  using Clock = int64_t (*)();
  // Whether a first signal has asked the run to stop.
  using StopAsked = bool (*)();

  static constexpr int64_t kRedrawInterval = 250'000'000;
  // A first signal shows within a tick.
  static constexpr int64_t kTick = 100'000'000;

  // Listens to `tally` until destroyed; draws nothing before its first change.
  StatusLine(RunTally* tally, Terminal* terminal, Clock clock,
             StopAsked stop_asked);
  // Stops ticking, takes the line off and stops listening.
  ~StatusLine();
  StatusLine(const StatusLine&) = delete;
  StatusLine& operator=(const StatusLine&) = delete;

  // On the program's thread only.
  void TallyChanged() override;
  // Redraws when the line tells a wait or a stop, which change without the
  // tally; the ticking thread calls it every kTick.
  void Refresh();
  // Takes the line off the terminal, when it is shown.
  void Clear();

  // Makes this the line of standard error: the log takes it off first and
  // holds it back while it writes, its writes go through the interruption's
  // gate, and a thread of its own refreshes it.
  void AttachToStandardError();

 private:
  void Draw(int64_t now);  // with mutex_ held
  void ClearHeld();
  void Write(const std::string& bytes, bool shown);
  void Tick();
  static void HoldForLog();
  static void ReleaseAfterLog();

  RunTally* const tally_;
  Terminal* const terminal_;
  const Clock clock_;
  const StopAsked stop_asked_;
  // What was seen of the tally, so that the ticking thread never reads it.
  std::mutex mutex_;
  std::string phase_;
  size_t done_ = 0;
  size_t total_ = 0;
  int64_t phase_started_ = 0;
  int64_t last_progress_ = 0;
  int64_t last_drawn_ = 0;
  std::string last_text_;
  bool drawn_once_ = false;
  bool shown_ = false;
  bool attached_ = false;
  // The ticking thread, and how it is told to end.
  std::thread ticker_;
  std::mutex tick_mutex_;
  std::condition_variable tick_changed_;
  bool ending_ = false;
};

// Whether standard error is a terminal, which is where the closing summary
// goes.
bool StandardErrorIsTerminal();

// A status line on standard error, hooked into the log so that each log
// line takes it off first; null when standard error is not a terminal, or
// is one that TERM calls "dumb" (it takes no control sequences).
std::unique_ptr<StatusLine> StatusLineOnStandardError(RunTally* tally);

// Monotonic nanoseconds from the system clock.
int64_t MonotonicNanoseconds();

#endif  // CREDIT_MIGRATE_OPERATOR_STATUS_LINE_H_
