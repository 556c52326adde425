#include "startup/abort.h"

#include <unistd.h>

#include "base/log.h"

void Abort(const std::string& message) {
  Log(message);
  std::string report = "panic: ";
  AppendEscaped(&report, message);
  log_internal::WriteLine(report + "\n\n");
  // The client is never closed: its connections end with the process.
  _exit(2);
}
