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
void ClearHookedLine() {
  if (hooked_line != nullptr) hooked_line->Clear();
}

}  // namespace

std::string ComposeStatusLine(std::string_view phase, size_t done, size_t total,
                              double seconds, size_t columns) {
  std::string line(phase);
  line += ' ';
  line += std::to_string(done);
  if (total > 0) {
    line += '/';
    line += std::to_string(total);
    line += " (";
    line += std::to_string(done >= total ? 100 : done * 100 / total);
    line += "%)";
  }
  if (seconds >= kSteadyRateAfter && done > 0) {
    double rate = static_cast<double>(done) / seconds;
    char text[32];
    std::snprintf(text, sizeof text, ", %.0f/s", rate);
    line += text;
    if (total > done) {
      line += ", about ";
      line += DurationText(static_cast<double>(total - done) / rate);
      line += " left";
    }
  }
  if (columns == 0) columns = 80;
  // The last column stays free: a line that fills it wraps on some terminals.
  if (line.size() >= columns) line.resize(columns - 1);
  return line;
}

StatusLine::StatusLine(RunTally* tally, Terminal* terminal, Clock clock)
    : tally_(tally), terminal_(terminal), clock_(clock) {
  tally_->AddListener(this);
}

StatusLine::~StatusLine() {
  tally_->RemoveListener(this);
  if (hooked_line == this) {
    hooked_line = nullptr;
    SetBeforeLogWrite(nullptr);
  }
  Clear();
}

void StatusLine::TallyChanged() {
  int64_t now = clock_();
  if (tally_->phase() != phase_) {
    phase_ = tally_->phase();
    phase_started_ = now;
    Draw(now);
  } else if (!drawn_once_ || now - last_drawn_ >= kRedrawInterval) {
    Draw(now);
  }
}

void StatusLine::Draw(int64_t now) {
  drawn_once_ = true;
  last_drawn_ = now;
  double seconds = static_cast<double>(now - phase_started_) / 1e9;
  std::string bytes(kReturn);
  bytes +=
      ComposeStatusLine(phase_, tally_->phase_done(), tally_->phase_total(),
                        seconds, terminal_->Columns());
  bytes += kEraseToEnd;
  terminal_->Write(bytes);
  shown_ = true;
  if (hooked_line == this) NoteStatusLineShown(true);
}

void StatusLine::Clear() {
  if (!shown_) return;
  shown_ = false;
  if (hooked_line == this) NoteStatusLineShown(false);
  std::string bytes(kReturn);
  bytes += kEraseToEnd;
  terminal_->Write(bytes);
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
  auto line =
      std::make_unique<StatusLine>(tally, &terminal, &MonotonicNanoseconds);
  hooked_line = line.get();
  SetBeforeLogWrite(&ClearHookedLine);
  return line;
}
