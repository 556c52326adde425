// SIGINT, SIGTERM and SIGHUP end a run in an orderly way: the write (or the
// read) in flight finishes or fails, one log line says where the run stopped,
// and the process exits with 128 + the signal number. A second signal ends
// it at once, with a line that says so, after taking a status line off the
// terminal; neither waits for a reader of standard error (a full pipe drops
// them), so the process ends within kAtOnceBound whatever holds the stream.
// Before the migrations start (and throughout a dry run) nothing is
// written, so a signal then ends the run at once, with a line that says so;
// a further signal while that line is stuck ends it as a second one does.
// A signal that the program was started with ignored (nohup ignores
// SIGHUP) stays ignored.
//
// The signals are blocked in every thread and taken by one thread of their
// own with sigwait(): the driver's threads, wherever they are started from,
// never run a handler, and the migrations only look at a flag at their
// check points.
#ifndef CREDIT_MIGRATE_BASE_INTERRUPTION_H_
#define CREDIT_MIGRATE_BASE_INTERRUPTION_H_

#include <chrono>
#include <string>
#include <string_view>

#include "base/run_tally.h"

// "SIGINT", "SIGTERM" or "SIGHUP"; null for any other signal.
const char* InterruptingSignalName(int signal);

// Blocks the three signals and starts the thread that takes them. Call in
// main before anything starts a thread, so that every later one inherits
// the mask.
void StartInterruptionWatch();

// From now on a first signal only asks the run to stop at its next check
// point (EndIfInterrupted).
void DeferInterruptionToCheckPoints();

// The run's own thread takes its end (its final report, the exit) for
// itself: a first signal from now on comes too late and changes nothing,
// so that the log and the report tell the same end; a second still stops
// the process at once. False when a signal has taken the end already (one
// that ends the run at once, or a second signal): then the caller tells no
// end of its own and waits (AwaitSignalsEnd). EndIfInterrupted takes it
// too.
bool TakeRunEnd();
[[noreturn]] void AwaitSignalsEnd();

// The signal that has asked the run to stop at its next check point, or 0.
int StopRequestedBy();

// The longest a second signal's last words may take before the process
// ends regardless.
constexpr std::chrono::milliseconds kAtOnceBound{500};

// Every write of the status line (operator/status_line.h) is bracketed by
// these, so that a second signal's erase is the last the line's terminal
// sees of it. Enter returns false once the run is stopping at once: then
// nothing is to be written, and Leave is not called. Leave tells whether
// the line is on the terminal now.
bool EnterStatusLineWrite();
void LeaveStatusLineWrite(bool shown);

// A check point, reached once an operation on `collection` has completed
// (`activity` is "reading" or "writing"): if a signal has asked the run to
// stop, logs InterruptionLine and exits with 128 + its number.
void EndIfInterrupted(const RunTally& tally, std::string_view activity,
                      std::string_view collection);

// Called once the interruption line is logged and before the process
// exits: on the thread at a check point (`tally` is the run's), or on the
// watching thread when the run ends at once, a second signal's stop
// included (`tally` is null: the run's own thread may be changing it).
// `line` is the logged line's text. It returns the exit status to end with:
// `exit_status`, or that of an end already on the record (the other
// thread's final report, written first), so that the process ends as its
// record says. Set before starting any migration; null for none.
using InterruptionEpilogue = int (*)(int exit_status, const std::string& line,
                                     const RunTally* tally);
void SetInterruptionEpilogue(InterruptionEpilogue epilogue);

// The text of the line: the signal, what was being done on which
// collection, its count (documents read, or attempted), and the documents
// attempted in the other new collections so far; where any outcome is
// unknown, then "; N written, M of unknown outcome" over all of them.
std::string InterruptionLine(int signal, const RunTally& tally,
                             std::string_view activity,
                             std::string_view collection);

#endif  // CREDIT_MIGRATE_BASE_INTERRUPTION_H_
