#include "operator/status_line.h"

#include <sys/ioctl.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>

#include "base/duration_text.h"
#include "base/interruption.h"
#include "base/log.h"

namespace {

// Back to the line's start, then erase to its end.
constexpr std::string_view kReturn = "\r";
constexpr std::string_view kEraseToEnd = "\x1b[K";

// Rates over a shorter span swing too much to read.
constexpr double kSteadyRateAfter = 0.5;

class StandardErrorTerminal final : public StatusLine::Terminal {
 public:
  void Write(std::string_view bytes) override {
    while (!bytes.empty()) {
      ssize_t written = write(STDERR_FILENO, bytes.data(), bytes.size());
      if (written < 0) {
        if (errno == EINTR) continue;
        return;
      }
      bytes.remove_prefix(static_cast<size_t>(written));
    }
  }
  size_t Columns() override {
    winsize size{};
    if (ioctl(STDERR_FILENO, TIOCGWINSZ, &size) != 0) return 0;
    return size.ws_col;
  }
};

// The one line the log takes off before it writes.
StatusLine* hooked_line = nullptr;

bool StopRequested() { return StopRequestedBy() != 0; }

// The phase and its counts: "migrating keys 10/100 (10%)".
void AppendProgress(std::string* line, const StatusLineView& view) {
  *line += view.phase;
  *line += ' ';
  *line += std::to_string(view.done);
  if (view.total > 0) {
    *line += '/';
    *line += std::to_string(view.total);
    *line += " (";
    *line += std::to_string(
        view.done >= view.total ? 100 : view.done * 100 / view.total);
    *line += "%)";
  }
}

}  // namespace

std::string ComposeStatusLine(const StatusLineView& view, size_t columns) {
  std::string line;
  if (view.stopping) {
    line += kStoppingText;
    line += "; ";
  }
  AppendProgress(&line, view);
  if (view.waited >= kStallAfter) {
    // A rate and a time left no longer hold: the operation in flight is
    // what the run waits for.
    line += ", waiting for ";
    line += DurationText(view.waited);
  } else if (view.seconds >= kSteadyRateAfter && view.done > 0) {
    double rate = static_cast<double>(view.done) / view.seconds;
    char text[32];
    std::snprintf(text, sizeof text, ", %.0f/s", rate);
    line += text;
    const double left = static_cast<double>(view.total - view.done) / rate;
    // Under a tenth of a second the text would read "0.0s".
    if (view.total > view.done && left >= 0.1) {
      line += ", about ";
      line += DurationText(left);
      line += " left";
    }
  }
  if (columns == 0) columns = 80;
  // The last column stays free: a line that fills it wraps on some terminals.
  if (line.size() >= columns) line.resize(columns - 1);
  return line;
}

StatusLine::StatusLine(RunTally* tally, Terminal* terminal, Clock clock,
                       StopAsked stop_asked)
    : tally_(tally),
      terminal_(terminal),
      clock_(clock),
      stop_asked_(stop_asked) {
  tally_->AddListener(this);
}

StatusLine::~StatusLine() {
  if (ticker_.joinable()) {
    {
      std::lock_guard<std::mutex> lock(tick_mutex_);
      ending_ = true;
    }
    tick_changed_.notify_all();
    ticker_.join();
  }
  tally_->RemoveListener(this);
  if (hooked_line == this) {
    SetBeforeLogWrite(nullptr);
    SetAfterLogWrite(nullptr);
    hooked_line = nullptr;
  }
  Clear();
}

void StatusLine::AttachToStandardError() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    attached_ = true;
  }
  hooked_line = this;
  SetBeforeLogWrite(&StatusLine::HoldForLog);
  SetAfterLogWrite(&StatusLine::ReleaseAfterLog);
  ticker_ = std::thread([this] { Tick(); });
}

void StatusLine::Tick() {
  std::unique_lock<std::mutex> lock(tick_mutex_);
  while (!tick_changed_.wait_for(lock, std::chrono::nanoseconds(kTick),
                                 [this] { return ending_; })) {
    lock.unlock();
    Refresh();
    lock.lock();
  }
}

void StatusLine::TallyChanged() {
  std::lock_guard<std::mutex> lock(mutex_);
  int64_t now = clock_();
  if (tally_->phase() != phase_) {
    phase_ = tally_->phase();
    done_ = tally_->phase_done();
    total_ = tally_->phase_total();
    phase_started_ = now;
    last_progress_ = now;
    Draw(now);
    return;
  }
  if (tally_->phase_done() != done_) last_progress_ = now;
  done_ = tally_->phase_done();
  total_ = tally_->phase_total();
  if (!drawn_once_ || now - last_drawn_ >= kRedrawInterval) Draw(now);
}

void StatusLine::Refresh() {
  std::lock_guard<std::mutex> lock(mutex_);
  if (!drawn_once_) return;
  const int64_t now = clock_();
  const bool stalled =
      static_cast<double>(now - last_progress_) / 1e9 >= kStallAfter;
  if (!stalled && !(stop_asked_ != nullptr && stop_asked_())) return;
  Draw(now);
}

void StatusLine::Draw(int64_t now) {
  drawn_once_ = true;
  last_drawn_ = now;
  StatusLineView view;
  view.phase = phase_;
  view.done = done_;
  view.total = total_;
  view.seconds = static_cast<double>(now - phase_started_) / 1e9;
  view.waited = static_cast<double>(now - last_progress_) / 1e9;
  view.stopping = stop_asked_ != nullptr && stop_asked_();
  std::string text = ComposeStatusLine(view, terminal_->Columns());
  if (shown_ && text == last_text_) return;
  std::string bytes(kReturn);
  bytes += text;
  bytes += kEraseToEnd;
  last_text_ = std::move(text);
  Write(bytes, true);
}

void StatusLine::Write(const std::string& bytes, bool shown) {
  if (attached_ && !EnterStatusLineWrite()) return;
  terminal_->Write(bytes);
  shown_ = shown;
  if (attached_) LeaveStatusLineWrite(shown);
}

void StatusLine::Clear() {
  std::lock_guard<std::mutex> lock(mutex_);
  ClearHeld();
}

void StatusLine::ClearHeld() {
  if (!shown_) return;
  std::string bytes(kReturn);
  bytes += kEraseToEnd;
  Write(bytes, false);
}

// The log writes between these two, on whichever thread logs; the line
// is neither drawn nor changed meanwhile, so a log line never meets it.
void StatusLine::HoldForLog() {
  if (hooked_line == nullptr) return;
  hooked_line->mutex_.lock();
  hooked_line->ClearHeld();
}

void StatusLine::ReleaseAfterLog() {
  if (hooked_line != nullptr) hooked_line->mutex_.unlock();
}

int64_t MonotonicNanoseconds() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<int64_t>(now.tv_sec) * 1'000'000'000 + now.tv_nsec;
}

bool StandardErrorIsTerminal() { return isatty(STDERR_FILENO) == 1; }

std::unique_ptr<StatusLine> StatusLineOnStandardError(RunTally* tally) {
  if (!StandardErrorIsTerminal()) return nullptr;
  // A terminal that says it takes no control sequences gets no line.
  const char* term = std::getenv("TERM");
  if (term != nullptr && std::string_view(term) == "dumb") return nullptr;
  static StandardErrorTerminal terminal;
  auto line = std::make_unique<StatusLine>(
      tally, &terminal, &MonotonicNanoseconds, &StopRequested);
  line->AttachToStandardError();
  return line;
}
