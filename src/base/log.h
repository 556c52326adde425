// The log is the program's whole user interface while it runs: each line
// goes to standard error in one write(2), prefixed with the local date and
// time, its operands joined by exactly one space (also around empty ones).
// One call is one line: operands come from outside (IDs, names, server
// messages), so their control bytes are written as escapes and can neither
// start a line of their own nor reach a terminal as a control sequence.
//
// Writing never stops the program: a line that cannot be written (a reader
// that went away, a full disk, a closed descriptor) is dropped.
#ifndef CREDIT_MIGRATE_BASE_LOG_H_
#define CREDIT_MIGRATE_BASE_LOG_H_

#include <concepts>
#include <cstdint>
#include <ctime>
#include <string>
#include <string_view>

#include "base/status.h"

// Appends `text` with each control character written as an escape: the C0
// bytes as "\n", "\r", "\t", else "\xhh"; DEL, and each byte of a C1
// control (U+0080 to U+009F in UTF-8, or a byte 0x80 to 0x9F that is not
// part of a UTF-8 sequence), as "\xhh". Every other byte, a backslash, the
// rest of the upper half and other invalid UTF-8 included, goes out
// unchanged.
void AppendEscaped(std::string* out, std::string_view text);

namespace log_internal {

inline void AppendOperand(std::string* out, std::string_view text) {
  AppendEscaped(out, text);
}
inline void AppendOperand(std::string* out, const char* text) {
  AppendEscaped(out, text);
}
inline void AppendOperand(std::string* out, const std::string& text) {
  AppendEscaped(out, text);
}
inline void AppendOperand(std::string* out, const Status& status) {
  if (!status.ok()) AppendEscaped(out, status.message());
}
template <std::integral Integer>
void AppendOperand(std::string* out, Integer value) {
  out->append(std::to_string(value));
}

// "YYYY/MM/DD HH:MM:SS " for the given local time.
void AppendTimestamp(std::string* out, const std::tm& local);
// Writes the finished line to standard error with a single write call, or
// drops it when standard error cannot take it.
void WriteLine(const std::string& line);
std::tm LocalNow();

}  // namespace log_internal

// Builds one log line (prefix, operands, line feed) for the given local time.
template <typename... Operands>
std::string FormatLogLine(const std::tm& local, const Operands&... operands) {
  std::string line;
  line.reserve(64);
  log_internal::AppendTimestamp(&line, local);
  bool first = true;
  ((first ? void(first = false) : line.push_back(' '),
    log_internal::AppendOperand(&line, operands)),
   ...);
  line.push_back('\n');
  return line;
}

// The operands joined as a log line joins them, without prefix or line
// feed: for a line that is written later than it is composed.
template <typename... Operands>
std::string JoinLogOperands(const Operands&... operands) {
  std::string text;
  bool first = true;
  ((first ? void(first = false) : text.push_back(' '),
    log_internal::AppendOperand(&text, operands)),
   ...);
  return text;
}

template <typename... Operands>
void Log(const Operands&... operands) {
  log_internal::WriteLine(FormatLogLine(log_internal::LocalNow(), operands...));
}

// Writes a line composed earlier by JoinLogOperands, stamped now.
void LogJoined(std::string_view joined);

// Called before anything is written to standard error, so that a status
// line drawn on a terminal can be taken off first, and after it is
// written (or dropped), so that it can be drawn again; null for none.
void SetBeforeLogWrite(void (*hook)());
void SetAfterLogWrite(void (*hook)());

#endif  // CREDIT_MIGRATE_BASE_LOG_H_
