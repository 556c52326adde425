#include "base/log.h"

#include <poll.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

void AppendEscaped(std::string* out, std::string_view text) {
  const auto is_control = [](char c) {
    const unsigned char b = static_cast<unsigned char>(c);
    return b < 0x20 || b == 0x7F;
  };
  size_t plain = 0;  // start of the run of bytes not yet appended
  for (size_t i = 0; i < text.size(); ++i) {
    if (!is_control(text[i])) continue;
    out->append(text, plain, i - plain);
    plain = i + 1;
    switch (text[i]) {
      case '\n':
        out->append("\\n");
        break;
      case '\r':
        out->append("\\r");
        break;
      case '\t':
        out->append("\\t");
        break;
      default: {
        static constexpr char kHex[] = "0123456789abcdef";
        const unsigned char b = static_cast<unsigned char>(text[i]);
        out->append("\\x");
        out->push_back(kHex[b >> 4]);
        out->push_back(kHex[b & 0xF]);
      }
    }
  }
  out->append(text, plain, text.size() - plain);
}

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
  // possible on a pipe under pressure) is finished rather than dropped. Any
  // failure (EPIPE with SIGPIPE ignored, ENOSPC, EBADF...) drops the rest of
  // the line: the migration matters more than its log.
  const char* data = line.data();
  size_t left = line.size();
  while (left > 0) {
    ssize_t written = write(STDERR_FILENO, data, left);
    if (written < 0) {
      if (errno == EINTR) continue;
      // A descriptor that a parent made non-blocking: wait as a blocking one
      // would, or the rest of the line would be lost and the next one glued
      // to its first half.
      if (errno == EAGAIN || errno == EWOULDBLOCK) {
        pollfd ready{STDERR_FILENO, POLLOUT, 0};
        if (poll(&ready, 1, -1) >= 0 || errno == EINTR) continue;
      }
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
