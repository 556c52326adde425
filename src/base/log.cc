#include "base/log.h"

#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

namespace {
void (*before_write)() = nullptr;
}  // namespace

void SetBeforeLogWrite(void (*hook)()) { before_write = hook; }

namespace log_internal {

void AppendTimestamp(std::string* out, const std::tm& local) {
  char buffer[32];
  int n = std::snprintf(buffer, sizeof buffer, "%04d/%02d/%02d %02d:%02d:%02d ",
                        local.tm_year + 1900, local.tm_mon + 1, local.tm_mday,
                        local.tm_hour, local.tm_min, local.tm_sec);
  if (n > 0) out->append(buffer, static_cast<size_t>(n));
}

std::tm LocalNow() {
  time_t now = time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  return local;
}

void WriteLine(const std::string& line) {
  if (before_write != nullptr) before_write();
  // One write per line so that lines never interleave; a short write (only
  // possible on a pipe under pressure) is finished rather than dropped.
  const char* data = line.data();
  size_t left = line.size();
  while (left > 0) {
    ssize_t written = write(STDERR_FILENO, data, left);
    if (written < 0) {
      if (errno == EINTR) continue;
      return;
    }
    data += written;
    left -= static_cast<size_t>(written);
  }
}

}  // namespace log_internal

void LogJoined(std::string_view joined) {
  std::string line;
  line.reserve(joined.size() + 21);
  log_internal::AppendTimestamp(&line, log_internal::LocalNow());
  line.append(joined);
  line.push_back('\n');
  log_internal::WriteLine(line);
}
