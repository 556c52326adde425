#include "base/interruption.h"

#include <pthread.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <csignal>

#include "base/log.h"

namespace {

// The signal that asked the run to stop, or 0.
std::atomic<int> requested{0};
std::atomic<bool> deferred{false};
// Who ends the run: nobody yet, the run's own thread, or a signal.
enum EndTaker { kNobody, kTheRun, kASignal };
std::atomic<int> end_taker{kNobody};
std::atomic<InterruptionEpilogue> epilogue{nullptr};
// Whether a status line is on the terminal, to take off before the end.
std::atomic<bool> status_line_shown{false};

void RunEpilogue(int exit_status, const std::string& line,
                 const RunTally* tally) {
  if (InterruptionEpilogue run = epilogue.load(); run != nullptr) {
    run(exit_status, line, tally);
  }
}

// Taken once at start, before the watcher starts, and only read after.
sigset_t watched;

// The three signals, less those the program was started with ignored: under
// nohup, or as a background job of a shell without job control, the caller
// asked for them to have no effect, and a blocked signal would reach
// sigwait() all the same.
sigset_t WatchedSignals() {
  sigset_t set;
  sigemptyset(&set);
  for (int signal : {SIGINT, SIGTERM, SIGHUP}) {
    struct sigaction current;
    if (sigaction(signal, nullptr, &current) == 0 &&
        current.sa_handler == SIG_IGN) {
      continue;
    }
    sigaddset(&set, signal);
  }
  return set;
}

const char* SignalName(int signal) {
  const char* name = InterruptingSignalName(signal);
  return name != nullptr ? name : "a signal";
}

// A second signal: no check point is waited for. The log's own writing
// would take the status line off through the line's own state, which the
// program's thread may be changing; so this writes the erase and its line
// itself, each in one write(2).
[[noreturn]] void StopAtOnce(int signal) {
  std::string line;
  if (status_line_shown.load()) line = "\r\x1b[K";
  log_internal::AppendTimestamp(&line, log_internal::LocalNow());
  line += "Stopped at once by ";
  line += SignalName(signal);
  line += ", a second signal\n";
  const char* data = line.data();
  size_t left = line.size();
  while (left > 0) {
    const ssize_t written = write(STDERR_FILENO, data, left);
    if (written < 0 && errno == EINTR) continue;
    if (written <= 0) break;
    data += written;
    left -= static_cast<size_t>(written);
  }
  RunEpilogue(128 + signal,
              JoinLogOperands("Stopped at once by", SignalName(signal)) +
                  ", a second signal",
              nullptr);
  _exit(128 + signal);
}

void* Watch(void*) {
  while (true) {
    int signal = 0;
    if (sigwait(&watched, &signal) != 0) continue;
    int nobody = kNobody;
    if (!deferred.load() &&
        end_taker.compare_exchange_strong(nobody, kASignal)) {
      const std::string line = JoinLogOperands(
          "Interrupted by", SignalName(signal), "before writing anything");
      LogJoined(line);
      RunEpilogue(128 + signal, line, nullptr);
      _exit(128 + signal);
    }
    int none = 0;
    if (!requested.compare_exchange_strong(none, signal)) {
      // The run's thread, should it reach its end now, leaves it to this.
      nobody = kNobody;
      end_taker.compare_exchange_strong(nobody, kASignal);
      StopAtOnce(signal);
    }
  }
}

}  // namespace

void StartInterruptionWatch() {
  watched = WatchedSignals();
  if (sigisemptyset(&watched)) return;
  pthread_sigmask(SIG_BLOCK, &watched, nullptr);
  pthread_t thread;
  if (pthread_create(&thread, nullptr, Watch, nullptr) != 0) {
    // Without the watcher the signals keep their default effect.
    pthread_sigmask(SIG_UNBLOCK, &watched, nullptr);
    return;
  }
  pthread_detach(thread);
}

void DeferInterruptionToCheckPoints() { deferred.store(true); }

bool TakeRunEnd() {
  int nobody = kNobody;
  return end_taker.compare_exchange_strong(nobody, kTheRun) ||
         nobody == kTheRun;
}

void AwaitSignalsEnd() {
  // The watching thread ends the process.
  while (true) pause();
}

void SetInterruptionEpilogue(InterruptionEpilogue run) { epilogue.store(run); }

void NoteStatusLineShown(bool shown) { status_line_shown.store(shown); }

void EndIfInterrupted(const RunTally& tally, std::string_view activity,
                      std::string_view collection) {
  const int signal = requested.load(std::memory_order_relaxed);
  if (signal == 0) return;
  if (!TakeRunEnd()) AwaitSignalsEnd();
  const std::string line =
      InterruptionLine(signal, tally, activity, collection);
  Log(line);
  RunEpilogue(128 + signal, line, &tally);
  _exit(128 + signal);
}

std::string InterruptionLine(int signal, const RunTally& tally,
                             std::string_view activity,
                             std::string_view collection) {
  const bool reading = activity == "reading";
  size_t count = 0;
  std::string others;
  if (reading) {
    for (const ReadTally& read : tally.reads()) {
      if (read.collection == collection) count = read.documents;
    }
  }
  for (const WriteTally& write : tally.writes()) {
    if (!reading && write.collection == collection) {
      count = write.attempted;
    } else if (write.attempted > 0) {
      others += others.empty() ? " (also attempted: " : ", ";
      others += write.collection + " " + std::to_string(write.attempted);
    }
  }
  if (!others.empty()) others += ")";
  std::string line = "Interrupted by ";
  line += SignalName(signal);
  line += " while ";
  line += activity;
  line += " ";
  line += collection;
  line += ": " + std::to_string(count) + " documents ";
  line += reading ? "read" : "attempted";
  return line + others;
}

const char* InterruptingSignalName(int signal) {
  switch (signal) {
    case SIGINT:
      return "SIGINT";
    case SIGTERM:
      return "SIGTERM";
    case SIGHUP:
      return "SIGHUP";
    default:
      return nullptr;
  }
}
