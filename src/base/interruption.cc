#include "base/interruption.h"

#include <pthread.h>
#include <unistd.h>

#include <atomic>
#include <csignal>

#include "base/log.h"

namespace {

// The signal that asked the run to stop, or 0.
std::atomic<int> requested{0};
std::atomic<bool> deferred{false};
std::atomic<InterruptionEpilogue> epilogue{nullptr};

void RunEpilogue(int exit_status, const std::string& line,
                 const RunTally* tally) {
  if (InterruptionEpilogue run = epilogue.load(); run != nullptr) {
    run(exit_status, line, tally);
  }
}

sigset_t WatchedSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGHUP);
  return set;
}

const char* SignalName(int signal) {
  switch (signal) {
    case SIGINT:
      return "SIGINT";
    case SIGTERM:
      return "SIGTERM";
    case SIGHUP:
      return "SIGHUP";
    default:
      return "a signal";
  }
}

void* Watch(void*) {
  const sigset_t set = WatchedSignals();
  while (true) {
    int signal = 0;
    if (sigwait(&set, &signal) != 0) continue;
    if (!deferred.load()) {
      const std::string line = JoinLogOperands(
          "Interrupted by", SignalName(signal), "before writing anything");
      LogJoined(line);
      RunEpilogue(128 + signal, line, nullptr);
      _exit(128 + signal);
    }
    int none = 0;
    if (!requested.compare_exchange_strong(none, signal)) _exit(128 + signal);
  }
}

}  // namespace

void StartInterruptionWatch() {
  const sigset_t set = WatchedSignals();
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  pthread_t thread;
  if (pthread_create(&thread, nullptr, Watch, nullptr) != 0) {
    // Without the watcher the signals keep their default effect.
    pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
    return;
  }
  pthread_detach(thread);
}

void DeferInterruptionToCheckPoints() { deferred.store(true); }

void SetInterruptionEpilogue(InterruptionEpilogue run) { epilogue.store(run); }

void EndIfInterrupted(const RunTally& tally, std::string_view activity,
                      std::string_view collection) {
  const int signal = requested.load(std::memory_order_relaxed);
  if (signal == 0) return;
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
