#include "config/env_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <unordered_map>

namespace {

// One character of the text: its code point when the bytes at that position
// form valid UTF-8, else the single byte taken as a Latin-1 character.
struct Char {
  uint32_t code = 0;
  size_t width = 1;
  bool valid_utf8 = false;
};

Char DecodeAt(std::string_view text, size_t pos) {
  const auto byte = [&](size_t i) {
    return static_cast<unsigned char>(text[i]);
  };
  const unsigned char lead = byte(pos);
  Char latin1{lead, 1, lead < 0x80};
  if (lead < 0xC2 || lead > 0xF4) return latin1;
  const size_t width = lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
  if (pos + width > text.size()) return latin1;
  uint32_t code = lead & (0xFF >> (width + 1));
  for (size_t i = 1; i < width; ++i) {
    const unsigned char next = byte(pos + i);
    if ((next & 0xC0) != 0x80) return latin1;
    code = (code << 6) | (next & 0x3F);
  }
  // Overlong forms, surrogates and code points past U+10FFFF are not UTF-8.
  static constexpr uint32_t kSmallest[] = {0, 0, 0x80, 0x800, 0x10000};
  if (code < kSmallest[width] || code > 0x10FFFF ||
      (code >= 0xD800 && code <= 0xDFFF)) {
    return latin1;
  }
  return Char{code, width, true};
}

bool IsWhiteSpace(uint32_t code) {
  switch (code) {
    case '\t':
    case '\n':
    case '\v':
    case '\f':
    case '\r':
    case ' ':
    case 0x85:
    case 0xA0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000:
      return true;
    default:
      return code >= 0x2000 && code <= 0x200A;
  }
}

// Blanks are white space that stays within a line.
bool IsBlank(uint32_t code) {
  return code != '\n' && code < 0x100 && IsWhiteSpace(code);
}

// Width of the blank that starts at `pos` in a value, or 0. Values are text:
// U+0085 and U+00A0 count only as their UTF-8 sequences.
size_t ValueBlankAt(std::string_view text, size_t pos) {
  if (pos >= text.size()) return 0;
  const Char c = DecodeAt(text, pos);
  return c.valid_utf8 && IsBlank(c.code) ? c.width : 0;
}

// Width of the blank that ends just before `end` in a value, or 0.
size_t ValueBlankBefore(std::string_view text, size_t begin, size_t end) {
  if (end <= begin) return 0;
  const unsigned char last = static_cast<unsigned char>(text[end - 1]);
  if (last < 0x80) return IsBlank(last) ? 1 : 0;
  // A two-byte sequence can never be the tail of a longer one, so looking
  // one byte further back is enough to recognise U+0085 and U+00A0.
  if ((last == 0x85 || last == 0xA0) && end - 1 > begin &&
      static_cast<unsigned char>(text[end - 2]) == 0xC2) {
    return 2;
  }
  return 0;
}

// The head of an entry, up to its separator, is read byte by byte, each byte
// as a Latin-1 character: blanks there are single bytes, so the UTF-8
// no-break space (C2 A0) is the letter "Â" followed by a blank.
bool IsNameBlank(unsigned char b) { return IsBlank(b); }

// Bytes that may stand in a name: the Latin-1 letters, the digits 0-9, "_",
// "." and blanks. Latin-1's other digit-like characters (superscripts and
// vulgar fractions) are no digits.
bool IsNameByte(unsigned char b) {
  if ((b >= 'a' && b <= 'z') || (b >= 'A' && b <= 'Z') ||
      (b >= '0' && b <= '9') || b == '_' || b == '.') {
    return true;
  }
  if (b < 0x80) return IsBlank(b);
  switch (b) {
    case 0x85:  // next line
    case 0xA0:  // no-break space
    case 0xAA:  // feminine ordinal
    case 0xB5:  // micro sign
    case 0xBA:  // masculine ordinal
      return true;
    default:
      return b >= 0xC0 && b != 0xD7 && b != 0xF7;
  }
}

bool IsReferenceNameChar(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

std::string NormalizeLineEnds(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') {
      continue;
    }
    out.push_back(text[i]);
  }
  return out;
}

// First pass over a double-quoted value: "\n" and "\r" become line ends;
// every other backslash pair is left for the second pass.
std::string ExpandLineEscapes(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\\' && i + 1 < text.size() && text[i + 1] != '\n') {
      const char next = text[++i];
      if (next == 'n') {
        out.push_back('\n');
      } else if (next == 'r') {
        out.push_back('\r');
      } else {
        out.push_back('\\');
        out.push_back(next);
      }
      continue;
    }
    out.push_back(text[i]);
  }
  return out;
}

// Second pass: a backslash keeps the character after it, except before "$",
// where the backslash stays to guard the reference.
std::string DropEscapingBackslashes(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\\' && i + 1 < text.size() && text[i + 1] != '$') ++i;
    out.push_back(text[i]);
  }
  return out;
}

class Parser {
 public:
  explicit Parser(std::string_view text) : text_(NormalizeLineEnds(text)) {}

  std::optional<EnvEntries> Parse(size_t* failed_line) {
    while (SkipToEntry()) {
      const size_t entry_begin = pos_;
      if (!ParseEntry()) {
        if (failed_line != nullptr) {
          // Line ends are all "\n" by now.
          *failed_line =
              1 + static_cast<size_t>(std::count(
                      text_.begin(), text_.begin() + entry_begin, '\n'));
        }
        return std::nullopt;
      }
    }
    return std::move(entries_);
  }

 private:
  // Skips white space and comment lines; false at the end of the file.
  bool SkipToEntry() {
    while (pos_ < text_.size()) {
      const Char c = DecodeAt(text_, pos_);
      if (c.valid_utf8 && IsWhiteSpace(c.code)) {
        pos_ += c.width;
      } else if (text_[pos_] == '#') {
        const size_t line_end = text_.find('\n', pos_);
        pos_ = line_end == std::string::npos ? text_.size() : line_end;
      } else {
        return true;
      }
    }
    return false;
  }

  size_t SkipNameBlanks(size_t pos) const {
    while (pos < text_.size() && IsNameBlank(ByteAt(pos))) ++pos;
    return pos;
  }

  unsigned char ByteAt(size_t pos) const {
    return static_cast<unsigned char>(text_[pos]);
  }

  bool ParseEntry() {
    pos_ = SkipNameBlanks(pos_);
    static constexpr std::string_view kExport = "export";
    if (text_.compare(pos_, kExport.size(), kExport) == 0) {
      const size_t after = pos_ + kExport.size();
      if (after < text_.size() && IsNameBlank(ByteAt(after))) {
        pos_ = SkipNameBlanks(after);
      }
    }

    const size_t name_begin = pos_;
    size_t name_end = pos_;  // just past the last character that is no blank
    while (pos_ < text_.size() && text_[pos_] != '=' && text_[pos_] != ':') {
      const unsigned char b = ByteAt(pos_++);
      if (!IsNameByte(b)) return false;
      if (!IsNameBlank(b)) name_end = pos_;
    }
    if (pos_ == text_.size()) {
      // Trailing text without a separator: an entry with no name, which can
      // never be set nor referred to.
      pos_ = name_begin;
      Set("", ParsePlainValue());
      pos_ = text_.size();
      return true;
    }
    std::string name = text_.substr(name_begin, name_end - name_begin);

    ++pos_;  // the separator
    while (size_t width = ValueBlankAt(text_, pos_)) pos_ += width;
    std::optional<std::string> value;
    if (pos_ < text_.size() && (text_[pos_] == '"' || text_[pos_] == '\'')) {
      value = ParseQuotedValue();
      if (!value) return false;
    } else {
      value = ParsePlainValue();
    }
    Set(std::move(name), std::move(*value));
    return true;
  }

  // A value that runs to the end of its line, less a trailing comment.
  std::string ParsePlainValue() {
    const size_t begin = pos_;
    size_t end = text_.find_first_of("\n\r", pos_);
    if (end == std::string::npos) end = text_.size();
    pos_ = end;

    // Only the last "#" that follows a blank starts the comment.
    for (size_t i = end; i > begin + 1; --i) {
      if (text_[i - 1] == '#' && ValueBlankBefore(text_, begin, i - 1) > 0) {
        end = i - 1;
        break;
      }
    }
    size_t trimmed_begin = begin;
    while (size_t width = ValueBlankAt(text_, trimmed_begin)) {
      if (trimmed_begin + width > end) break;
      trimmed_begin += width;
    }
    while (size_t width = ValueBlankBefore(text_, trimmed_begin, end)) {
      end -= width;
    }
    return ExpandReferences(
        std::string_view(text_).substr(trimmed_begin, end - trimmed_begin));
  }

  // A value between quotes, possibly over several lines; std::nullopt when
  // the closing quote is missing. The text between the quotes is kept whole,
  // so an escaped quote just before the closing one survives.
  std::optional<std::string> ParseQuotedValue() {
    const char quote = text_[pos_];
    const size_t begin = pos_ + 1;
    size_t close = begin;
    while (true) {
      close = text_.find(quote, close);
      if (close == std::string::npos) return std::nullopt;
      if (close == begin || text_[close - 1] != '\\') break;
      ++close;
    }
    pos_ = close + 1;
    const std::string_view inner =
        std::string_view(text_).substr(begin, close - begin);
    if (quote == '\'') return std::string(inner);
    return ExpandReferences(DropEscapingBackslashes(ExpandLineEscapes(inner)));
  }

  // Replaces "$NAME", "${NAME}" and "$(NAME" by the latest earlier entry of
  // this file with that name (the process environment is not consulted). A
  // backslash before the "$" keeps the reference as written, minus the
  // backslash; a "$" without a name stays as it is.
  std::string ExpandReferences(std::string_view text) const {
    std::string out;
    out.reserve(text.size());
    size_t i = 0;
    while (i < text.size()) {
      const bool escaped =
          text[i] == '\\' && i + 1 < text.size() && text[i + 1] == '$';
      if (text[i] != '$' && !escaped) {
        out.push_back(text[i++]);
        continue;
      }
      const size_t dollar = escaped ? i + 1 : i;
      size_t end = dollar + 1;
      if (end < text.size() && text[end] == '(') ++end;
      if (end < text.size() && text[end] == '{') ++end;
      const size_t name_begin = end;
      while (end < text.size() && IsReferenceNameChar(text[end])) ++end;
      const size_t name_end = end;
      if (end < text.size() && text[end] == '}') ++end;

      if (escaped || name_end == name_begin) {
        out.append(text.substr(dollar, end - dollar));
      } else {
        const std::string name(text.substr(name_begin, name_end - name_begin));
        if (auto it = index_.find(name); it != index_.end()) {
          out.append(entries_[it->second].second);
        }
      }
      i = end;
    }
    return out;
  }

  void Set(std::string name, std::string value) {
    auto [it, inserted] = index_.try_emplace(name, entries_.size());
    if (inserted) {
      entries_.emplace_back(std::move(name), std::move(value));
    } else {
      entries_[it->second].second = std::move(value);
    }
  }

  const std::string text_;
  size_t pos_ = 0;
  EnvEntries entries_;
  std::unordered_map<std::string, size_t> index_;
};

class ScopedFd {
 public:
  explicit ScopedFd(int fd) : fd_(fd) {}
  ScopedFd(const ScopedFd&) = delete;
  ScopedFd& operator=(const ScopedFd&) = delete;
  ~ScopedFd() {
    if (fd_ >= 0) close(fd_);
  }
  int get() const { return fd_; }

 private:
  int fd_;
};

// Reads a regular file of at most kMaxEnvFileBytes. Anything else is
// passed over like an unreadable file: opening without blocking keeps a FIFO
// with no writer from holding up the start, and the type check keeps a
// device such as /dev/zero from being read without end.
std::optional<std::string> ReadWholeFile(const std::string& path,
                                         EnvFileOutcome* outcome) {
  using Fate = EnvFileOutcome::Fate;
  int raw;
  do {
    raw = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  } while (raw < 0 && errno == EINTR);
  ScopedFd fd(raw);
  if (fd.get() < 0) {
    outcome->fate = errno == ENOENT ? Fate::kNotFound : Fate::kUnreadable;
    outcome->error = errno;
    return std::nullopt;
  }
  struct stat info;
  if (fstat(fd.get(), &info) != 0) {
    outcome->fate = Fate::kUnreadable;
    outcome->error = errno;
    return std::nullopt;
  }
  if (!S_ISREG(info.st_mode)) {
    outcome->fate = Fate::kNotRegularFile;
    return std::nullopt;
  }
  if (info.st_size > static_cast<off_t>(kMaxEnvFileBytes)) {
    outcome->fate = Fate::kTooLarge;
    return std::nullopt;
  }

  // The size is checked again while reading: the file may grow meanwhile.
  std::string contents;
  char buffer[1 << 16];
  while (true) {
    const ssize_t n = read(fd.get(), buffer, sizeof buffer);
    if (n == 0) return contents;
    if (n < 0) {
      if (errno == EINTR) continue;
      outcome->fate = Fate::kUnreadable;
      outcome->error = errno;
      return std::nullopt;
    }
    contents.append(buffer, static_cast<size_t>(n));
    if (contents.size() > kMaxEnvFileBytes) {
      outcome->fate = Fate::kTooLarge;
      return std::nullopt;
    }
  }
}

}  // namespace

std::optional<EnvEntries> ParseEnvFile(std::string_view text,
                                       size_t* failed_line) {
  return Parser(text).Parse(failed_line);
}

EnvFileOutcome LoadEnvFile(const std::string& path) {
  EnvFileOutcome outcome;
  const std::optional<std::string> contents = ReadWholeFile(path, &outcome);
  if (!contents) return outcome;
  const std::optional<EnvEntries> entries =
      ParseEnvFile(*contents, &outcome.line);
  if (!entries) {
    outcome.fate = EnvFileOutcome::Fate::kInvalid;
    return outcome;
  }
  for (const auto& [name, value] : *entries) {
    // The environment holds C strings: a NUL would silently cut the value.
    if (name.empty() || value.find('\0') != std::string::npos) continue;
    // overwrite = 0: a variable already present wins, even when empty.
    setenv(name.c_str(), value.c_str(), 0);
  }
  return outcome;
}
