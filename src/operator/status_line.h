// On a terminal, one status line under the log: the phase, the documents
// done out of the total when it is known, the rate and the time left, e.g.
// "migrating orders 1200/5000 (24%), 812/s, about 4.6s left". It is redrawn
// on a change of phase and otherwise at most every kRedrawInterval, kept
// shorter than the terminal is wide so that it never wraps, and taken off
// before every log line and at the end, so the scroll-back holds only the
// log. Only ASCII of the program's own goes into it, never stored data.
#ifndef CREDIT_MIGRATE_OPERATOR_STATUS_LINE_H_
#define CREDIT_MIGRATE_OPERATOR_STATUS_LINE_H_

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "base/run_tally.h"

// The line's text for a phase that has run `seconds`; `total` 0 is not
// known. At most `columns` - 1 bytes (80 columns when 0, unknown).
std::string ComposeStatusLine(std::string_view phase, size_t done, size_t total,
                              double seconds, size_t columns);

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

  static constexpr int64_t kRedrawInterval = 250'000'000;

  // Listens to `tally` until destroyed; draws nothing before its first change.
  StatusLine(RunTally* tally, Terminal* terminal, Clock clock);
  // Takes the line off and stops listening.
  ~StatusLine();
  StatusLine(const StatusLine&) = delete;
  StatusLine& operator=(const StatusLine&) = delete;

  void TallyChanged() override;
  // Takes the line off the terminal, when it is shown.
  void Clear();

 private:
  void Draw(int64_t now);

  RunTally* const tally_;
  Terminal* const terminal_;
  const Clock clock_;
  std::string phase_;
  int64_t phase_started_ = 0;
  int64_t last_drawn_ = 0;
  bool drawn_once_ = false;
  bool shown_ = false;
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
