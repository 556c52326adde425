#include "config/abort.h"

#include <unistd.h>

#include "base/interruption.h"
#include "base/log.h"

namespace {

AbortEpilogue epilogue = nullptr;

}  // namespace

void SetAbortEpilogue(AbortEpilogue run) { epilogue = run; }

void Abort(const std::string& message) {
  // A signal that ended the run first tells the end alone.
  if (!TakeRunEnd()) AwaitSignalsEnd();
  Log(message);
  std::string report = "panic: ";
  AppendEscaped(&report, message);
  log_internal::WriteLine(report + "\n\n");
  if (epilogue != nullptr) epilogue(message);
  // The client is never closed: its connections end with the process.
  _exit(2);
}
