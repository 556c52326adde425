#include "base/log.h"

#include <poll.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

namespace {

void AppendHex(std::string* out, unsigned char b) {
  static constexpr char kHex[] = "0123456789abcdef";
  out->append("\\x");
  out->push_back(kHex[b >> 4]);
  out->push_back(kHex[b & 0xF]);
}

// The length of the well-formed UTF-8 sequence at text[i], or 0.
size_t Utf8Length(std::string_view text, size_t i) {
  const auto byte = [&](size_t k) {
    return static_cast<unsigned char>(text[k]);
  };
  const unsigned char lead = byte(i);
  size_t length = 0;
  unsigned char low = 0x80, high = 0xBF;  // bounds of the second byte
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    if (lead == 0xE0) low = 0xA0;   // no overlong forms
    if (lead == 0xED) high = 0x9F;  // no surrogates
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    if (lead == 0xF0) low = 0x90;
    if (lead == 0xF4) high = 0x8F;  // nothing past U+10FFFF
  } else {
    return 0;
  }
  if (i + length > text.size()) return 0;
  if (byte(i + 1) < low || byte(i + 1) > high) return 0;
  for (size_t k = i + 2; k < i + length; ++k) {
    if (byte(k) < 0x80 || byte(k) > 0xBF) return 0;
  }
  return length;
}

}  // namespace

void AppendEscaped(std::string* out, std::string_view text) {
  size_t plain = 0;  // start of the run of bytes not yet appended
  size_t i = 0;
  while (i < text.size()) {
    const unsigned char b = static_cast<unsigned char>(text[i]);
    if (b >= 0x20 && b < 0x7F) {
      ++i;
      continue;
    }
    if (b >= 0x80) {
      const size_t length = Utf8Length(text, i);
      const bool c1 = length == 2 && b == 0xC2 &&
                      static_cast<unsigned char>(text[i + 1]) <= 0x9F;
      // A C1 control (U+0080 to U+009F), or a byte of that range on its
      // own: a terminal may take either for one, a reader for a line break.
      if (!c1 && (length > 0 || b > 0x9F)) {
        i += length > 0 ? length : 1;
        continue;
      }
      out->append(text, plain, i - plain);
      const size_t escaped = c1 ? 2 : 1;
      for (size_t k = i; k < i + escaped; ++k) {
        AppendHex(out, static_cast<unsigned char>(text[k]));
      }
      i += escaped;
      plain = i;
      continue;
    }
    out->append(text, plain, i - plain);
    switch (b) {
      case '\n':
        out->append("\\n");
        break;
      case '\r':
        out->append("\\r");
        break;
      case '\t':
        out->append("\\t");
        break;
      default:
        AppendHex(out, b);
    }
    ++i;
    plain = i;
  }
  out->append(text, plain, text.size() - plain);
}

namespace {
void (*before_write)() = nullptr;
void (*after_write)() = nullptr;

// Calls the after hook however the write ends.
struct AfterWrite {
  void (*const hook)() = after_write;
  ~AfterWrite() {
    if (hook != nullptr) hook();
  }
};
}  // namespace

void SetBeforeLogWrite(void (*hook)()) { before_write = hook; }
void SetAfterLogWrite(void (*hook)()) { after_write = hook; }

namespace log_internal {

void AppendTimestamp(std::string* out, const std::tm& local) {
  char buffer[32];
  int n = std::snprintf(buffer, sizeof buffer, "%04d/%02d/%02d %02d:%02d:%02d ",
                        local.tm_year + 1900, local.tm_mon + 1, local.tm_mday,
                        local.tm_hour, local.tm_min, local.tm_sec);
  if (n > 0) out->append(buffer, static_cast<size_t>(n));
}

std::tm LocalNow() {
  // The precise clock: time() reads a coarse one, which may still show the
  // second before for a few milliseconds after it has passed.
  timespec now{};
  clock_gettime(CLOCK_REALTIME, &now);
  std::tm local{};
  localtime_r(&now.tv_sec, &local);
  return local;
}

void WriteLine(const std::string& line) {
  if (before_write != nullptr) before_write();
  const AfterWrite after;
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
