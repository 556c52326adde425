#include "base/interruption.h"

#include <poll.h>
#include <pthread.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <csignal>
#include <functional>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>

#include "base/log.h"

namespace {

// How a first signal is taken: the run ends at once (before the migrations
// start), it waits for the next check point, or an end at once is under
// way; or it comes too late, as the run's own thread tells its end.
enum Mode : int { kAtOnce, kDeferred, kEndingNow, kRunEnding };
std::atomic<int> mode{kAtOnce};
// The signal that asked the run to stop, or 0.
std::atomic<int> requested{0};
std::atomic<InterruptionEpilogue> epilogue{nullptr};
// Whether a status line is on the terminal, to take off before the end;
// whether one is being written; whether a second signal stops the run.
std::atomic<bool> status_line_shown{false};
std::atomic<bool> status_line_writing{false};
std::atomic<bool> stopping_at_once{false};

int RunEpilogue(int exit_status, const std::string& line,
                const RunTally* tally) {
  if (InterruptionEpilogue run = epilogue.load(); run != nullptr) {
    return run(exit_status, line, tally);
  }
  return exit_status;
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

// Writes what standard error takes now and drops the rest: a reader that
// stopped reading (a full pipe, a terminal held by Ctrl-S) is not waited
// for. A pipe with room for a line takes it whole without blocking.
void WriteWithoutWaiting(std::string_view bytes) {
  while (!bytes.empty()) {
    pollfd ready{STDERR_FILENO, POLLOUT, 0};
    if (poll(&ready, 1, 0) != 1 || (ready.revents & POLLOUT) == 0) return;
    const ssize_t written = write(STDERR_FILENO, bytes.data(), bytes.size());
    if (written < 0 && errno == EINTR) continue;
    if (written <= 0) return;
    bytes.remove_prefix(static_cast<size_t>(written));
  }
}

// Runs `task` on a thread of its own and waits for it at most `bound`: the
// caller ends the process next, which ends a task still stuck in a write
// (another writer may have taken the room that poll() saw).
void RunWithin(std::chrono::milliseconds bound, std::function<void()> task) {
  struct Done {
    std::mutex mutex;
    std::condition_variable changed;
    bool done = false;
  };
  auto done = std::make_shared<Done>();
  try {
    std::thread([done, task] {
      task();
      std::lock_guard<std::mutex> lock(done->mutex);
      done->done = true;
      done->changed.notify_all();
    }).detach();
  } catch (const std::system_error&) {
    task();  // no thread to spare: the task itself never waits for a reader
    return;
  }
  std::unique_lock<std::mutex> lock(done->mutex);
  done->changed.wait_for(lock, bound, [&] { return done->done; });
}

// A second signal's line, after the status line's erase when one is shown.
// The log's own writing would take the line off through the line's own
// state, which the program's thread may be changing; so this writes the
// erase and its line itself, in one write(2).
void SayStoppedAtOnce(int signal) {
  std::string line;
  if (status_line_shown.load()) line = "\r\x1b[K";
  log_internal::AppendTimestamp(&line, log_internal::LocalNow());
  line += "Stopped at once by ";
  line += SignalName(signal);
  line += ", a second signal\n";
  WriteWithoutWaiting(line);
}

// A second signal: no check point is waited for, nor any reader of
// standard error.
[[noreturn]] void StopAtOnce(int signal) {
  stopping_at_once.store(true);
  // A status line being drawn finishes first, so that the erase follows it
  // (bounded: a drawing stuck in its write is dropped with the rest).
  const auto deadline = std::chrono::steady_clock::now() + kAtOnceBound / 5;
  while (status_line_writing.load() &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::yield();
  }
  RunWithin(kAtOnceBound, [signal] { SayStoppedAtOnce(signal); });
  // The report's end, bounded as well: neither its write nor a line about
  // it may hold the process.
  auto exit_status = std::make_shared<std::atomic<int>>(128 + signal);
  RunWithin(kAtOnceBound, [signal, exit_status] {
    exit_status->store(
        RunEpilogue(128 + signal,
                    JoinLogOperands("Stopped at once by", SignalName(signal)) +
                        ", a second signal",
                    nullptr));
  });
  _exit(exit_status->load());
}

// A first signal before the migrations start: nothing has been written, so
// the run ends now, on a thread of its own, so that the watcher stays free
// for a second signal should the line meet a stream that takes nothing.
void EndBeforeWriting(int signal) {
  auto end = [signal] {
    const std::string line = JoinLogOperands(
        "Interrupted by", SignalName(signal), "before writing anything");
    LogJoined(line);
    _exit(RunEpilogue(128 + signal, line, nullptr));
  };
  try {
    std::thread(end).detach();
  } catch (const std::system_error&) {
    end();
  }
}

void* Watch(void*) {
  while (true) {
    int signal = 0;
    if (sigwait(&watched, &signal) != 0) continue;
    int none = 0;
    if (!requested.compare_exchange_strong(none, signal)) {
      // The run's thread, should it reach its end now, leaves it to this.
      int current = mode.load();
      while (current != kRunEnding &&
             !mode.compare_exchange_weak(current, kEndingNow)) {
      }
      StopAtOnce(signal);
    }
    int at_once = kAtOnce;
    if (mode.compare_exchange_strong(at_once, kEndingNow)) {
      EndBeforeWriting(signal);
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

void DeferInterruptionToCheckPoints() {
  int at_once = kAtOnce;
  if (mode.compare_exchange_strong(at_once, kDeferred)) return;
  // A signal came first and its end is under way: nothing may be written.
  AwaitSignalsEnd();
}

bool TakeRunEnd() {
  int current = mode.load();
  while (current != kRunEnding && current != kEndingNow) {
    if (mode.compare_exchange_weak(current, kRunEnding)) return true;
  }
  return current == kRunEnding;
}

void AwaitSignalsEnd() {
  // The watching thread ends the process.
  while (true) pause();
}

void SetInterruptionEpilogue(InterruptionEpilogue run) { epilogue.store(run); }

int StopRequestedBy() {
  return mode.load() == kDeferred ? requested.load() : 0;
}

bool EnterStatusLineWrite() {
  status_line_writing.store(true);
  if (!stopping_at_once.load()) return true;
  status_line_writing.store(false);
  return false;
}

void LeaveStatusLineWrite(bool shown) {
  status_line_shown.store(shown);
  status_line_writing.store(false);
}

void EndIfInterrupted(const RunTally& tally, std::string_view activity,
                      std::string_view collection) {
  const int signal = requested.load(std::memory_order_relaxed);
  // Before the deferral a signal ends the run from the watcher's side.
  if (signal == 0 || mode.load() != kDeferred) return;
  if (!TakeRunEnd()) AwaitSignalsEnd();
  const std::string line =
      InterruptionLine(signal, tally, activity, collection);
  Log(line);
  _exit(RunEpilogue(128 + signal, line, &tally));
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
  // Where any outcome is unknown, the attempted are told apart.
  size_t unknown = 0;
  for (const WriteTally& write : tally.writes()) unknown += write.unknown;
  if (unknown > 0) {
    size_t written = 0;
    for (const WriteTally& write : tally.writes()) written += write.written;
    others += "; " + std::to_string(written) + " written, " +
              std::to_string(unknown) + " of unknown outcome";
  }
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
